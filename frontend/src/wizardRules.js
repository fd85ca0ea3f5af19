// The wizard's checks of what the user typed, and the request it sends.

// An optional "*.", labels of letters and digits (hyphens only inside a label), each followed
// by a dot, and a last label of 2 to 63 letters.
export const domainPattern = /^(?:\*\.)?(?:[\p{L}\p{N}](?:[\p{L}\p{N}-]*[\p{L}\p{N}])?\.)+[\p{L}]{2,63}$/iu

export const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

export const isDomain = (text) => domainPattern.test(text)

// The back end's rule for a contact address (it refuses any other with the same text): a
// name, "@", and a host with a dot between two non-empty parts, no blank and no second "@".
export const isEmail = (text) => emailPattern.test(String(text ?? '').trim())

// The settings may also hold no address at all.
export const isEmailOrBlank = (text) => String(text ?? '').trim() === '' || isEmail(text)

export const emailFormatText = '邮箱格式不正确'

export function parseAltNames(text) {
  return String(text ?? '')
    .split(',')
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '')
}

// The first further name that the wildcard main domain already covers: exactly one label in
// front of its base.
export function coveredName(mainDomain, altNames) {
  if (!mainDomain.startsWith('*.')) return null
  const base = mainDomain.slice(2)
  for (const name of altNames) {
    const suffix = `.${base}`
    if (!name.endsWith(suffix)) continue
    const label = name.slice(0, name.length - suffix.length)
    if (label !== '' && !label.includes('.')) return { name, base }
  }
  return null
}

export function altNamesValid(mainDomain, altNames) {
  return coveredName(mainDomain, altNames) === null && altNames.every((n) => isDomain(n) && !n.startsWith('*.'))
}

export function buildIssueRequest(wizard) {
  const dns = wizard.challengeType === 'dns01'
  return {
    domain: wizard.domain,
    alt_names: [...wizard.altNames],
    challenge_type: wizard.challengeType,
    provider_id: dns && !wizard.dnsManual ? wizard.providerId : null,
    dns_manual: dns ? wizard.dnsManual : false,
    directory: wizard.directory,
    contact_email: String(wizard.email ?? '').trim(),
  }
}

// The first of the matching certificates: the finished job's, else one of the wizard's domain.
export function pickResultCert(certs, finishedCertId, domain) {
  return certs.find((c) => c.id === finishedCertId) ?? certs.find((c) => c.domain === domain) ?? null
}
