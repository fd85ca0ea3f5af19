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
  // A renewal, running or waiting for its turn, is of a certificate that is due.
  { key: 'expiring', label: '即将到期', test: (c) => (c.status === 'issued' && c.days_remaining <= 30) || isInRenewal(c) },
  { key: 'expired', label: '已失效', test: (c) => c.status === 'expired' || c.status === 'failed' },
]

export function isInRenewal(cert) {
  return cert.status === 'renewing' || cert.status === 'waiting'
}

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
    // Its renewal waits for its turn among those of a check: nothing for it is in flight yet.
    case 'waiting':
      return { label: cert.queue_place ? `等待续期（第 ${cert.queue_place} 位）` : '等待续期', colour: 'sky', pulse: false }
    case 'failed':
      return { label: '失败', colour: 'red', pulse: false }
    case 'expired':
      return { label: '已过期', colour: 'red', pulse: true }
    default:
      return { label: '已吊销', colour: 'grey', pulse: false }
  }
}

// What is left of a certificate: whole days, or under one day the whole hours until expires_at
// (a certificate of twelve hours is valid with 0 days left), never below 0.
export function remainingText(cert, now = Date.now()) {
  const days = Math.max(0, cert.days_remaining ?? 0)
  const end = Date.parse(cert.expires_at ?? '')
  if (days > 0 || cert.status === 'expired' || Number.isNaN(end)) return `${days} 天`
  if (end <= now) return '0 小时'
  const hours = Math.floor((end - now) / 3_600_000)
  return hours < 1 ? '不足 1 小时' : `${hours} 小时`
}

// Width of the remaining-days bar in percent: 90 days fill it.
export function remainingBarWidth(days) {
  if (!(days > 0)) return 0
  return Math.min(100, Math.round((days * 100) / 90))
}

export const issuerText = (cert) => cert.issuer ?? 'Let’s Encrypt'

export const dateText = (value) => String(value ?? '').slice(0, 10)
