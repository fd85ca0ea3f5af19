import { errorText } from './api/errors.js'
import { readMembers } from './api/records.js'
import { toast, toastShown } from './toast.js'

// The members of the renewal events these toasts read, as the back end writes them.
readMembers('renewal://failed', ['domain', 'message'])
readMembers('renewal://renewed', ['domain', 'expires_at'])

// Renewal failures come one event each; at start-up, with the authority out of reach, that can
// be one for every due certificate. While the toast of one is shown, the next ones join it:
// one toast, its count and the latest failure, instead of a stack over the page.
let failedToast = null
let failedCount = 0

export function sayRenewalFailed(payload, openLogs) {
  if (failedToast === null || !toastShown(failedToast)) failedCount = 0
  failedCount += 1
  const latest = `${payload.domain}（${errorText(payload.message)}）`
  const text = failedCount === 1 ? `续期失败：${latest}` : `${failedCount} 张证书续期失败，最近一张：${latest}`
  failedToast = toast.error(text, { onClick: openLogs, key: 'renewal-failed' })
}

// Renewals that succeed join the same way: a check over many certificates raises one toast.
let renewedToast = null
let renewedCount = 0

export function sayRenewalRenewed(payload) {
  if (renewedToast === null || !toastShown(renewedToast)) renewedCount = 0
  renewedCount += 1
  const latest = `${payload.domain}（新到期日 ${String(payload.expires_at ?? '').slice(0, 10)}）`
  const text = renewedCount === 1 ? `证书续期成功：${latest}` : `${renewedCount} 张证书续期成功，最近一张：${latest}`
  renewedToast = toast.success(text, { key: 'renewal-renewed' })
}
