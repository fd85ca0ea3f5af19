import contract from './api/contract.json'

// After a failed job the back end refuses a new request for the same main name for a while,
// unless the failure was one of the exempt codes, which say nothing against trying again at
// once. The rule is the back end's (src/storage/logs.hpp), read from the contract written from it.
export const coolDownMs = contract.cool_down.ms
// The cool-down in whole minutes, as the texts name it.
export const coolDownMinutes = Math.ceil(coolDownMs / 60_000)
const exempt = new Set(contract.cool_down.exempt_codes)

export const startsCoolDown = (status) => status?.state === 'failed' && !exempt.has(status.error_code ?? '')

export const coolDownKey = (domain) => String(domain ?? '').trim().toLowerCase()

// Milliseconds until a name whose job failed at `failedAt` may be requested again; 0 when it
// may now (or when the failure's time is not known).
export function coolDownLeft(failedAt, now) {
  if (typeof failedAt !== 'number') return 0
  return Math.min(coolDownMs, Math.max(0, failedAt + coolDownMs - now))
}

// "9 分 05 秒", or "42 秒" for the last minute; whole seconds rounded up, so that the text
// never says 0 while the wait lasts.
export function waitText(ms) {
  const seconds = Math.ceil(ms / 1000)
  const minutes = Math.floor(seconds / 60)
  const rest = seconds % 60
  return minutes > 0 ? `${minutes} 分 ${String(rest).padStart(2, '0')} 秒` : `${rest} 秒`
}
