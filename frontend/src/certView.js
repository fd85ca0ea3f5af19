// How the certificates page sorts and marks certificates, and how it names them.
import { readMembers } from './api/records.js'

const [domainKey, altNamesKey, shownDomainKey, shownAltNamesKey] = readMembers('CertificateView', ['domain', 'alt_names', 'display_domain', 'display_alt_names'])

// The names as a person reads them: the back end's display form (an IDNA name in its Unicode
// form, 商店.walk.test for xn--czrs0t.walk.test). The stored form stays for what is sent back.
export const shownDomain = (cert) => cert?.[shownDomainKey] || cert?.[domainKey] || ''
export const shownAltNames = (cert) => cert?.[shownAltNamesKey] ?? cert?.[altNamesKey] ?? []

// A stored name from an event or a job, shown as the certificate of that name shows it.
export function shownName(domain, certs) {
  const cert = (certs ?? []).find((c) => c[domainKey] === domain)
  return cert ? shownDomain(cert) : String(domain ?? '')
}

export const certFilters = [
  { key: 'all', label: '全部', test: () => true },
  { key: 'valid', label: '有效', test: (c) => c.status === 'issued' && c.days_remaining > 30 },
  { key: 'expiring', label: '即将到期', test: (c) => c.status === 'issued' && c.days_remaining <= 30 },
  { key: 'expired', label: '已失效', test: (c) => c.status === 'expired' || c.status === 'failed' },
]

export function filterCerts(certs, key) {
  const filter = certFilters.find((f) => f.key === key) ?? certFilters[0]
  return certs.filter(filter.test)
}

// The badge of a card: its label, its colour (also the bar's) and whether it pulses.
export function certBadge(cert) {
  switch (cert.status) {
    case 'issued':
      if (cert.days_remaining <= 7) return { label: '即将到期', colour: 'red', pulse: true }
      if (cert.days_remaining <= 30) return { label: '即将到期', colour: 'amber', pulse: false }
      return { label: '有效', colour: 'brand', pulse: false }
    case 'renewing':
      return { label: '续期中', colour: 'sky', pulse: false }
    case 'failed':
      return { label: '失败', colour: 'red', pulse: false }
    case 'expired':
      return { label: '已过期', colour: 'red', pulse: true }
    default:
      return { label: '已吊销', colour: 'grey', pulse: false }
  }
}

// Width of the remaining-days bar in percent: 90 days fill it.
export function remainingBarWidth(days) {
  if (!(days > 0)) return 0
  return Math.min(100, Math.round((days * 100) / 90))
}

export const issuerText = (cert) => cert.issuer ?? 'Let’s Encrypt'

export const dateText = (value) => String(value ?? '').slice(0, 10)
