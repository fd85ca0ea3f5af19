// The wizard's checks of what the user typed, and the request it sends.
import { recordOf } from './api/records.js'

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

// What separates the further names as the user means it: the comma and the semicolon in their
// ASCII and full-width forms (a Chinese input method types "，" for ","), the ideographic comma
// "、", and any white space (blanks, the ideographic space, new lines). No name holds any of them.
const altNameSeparators = /[,，、;；\s]+/u

export function parseAltNames(text) {
  return String(text ?? '')
    .split(altNameSeparators)
    .filter((piece) => piece !== '')
}

export const altWildcardText = '其他域名格式不正确（不支持通配符）'

// Why one further name does not match the domain pattern, naming it; the wildcard text for a
// name that tries to be a wildcard.
function altNameFault(name) {
  if (name.includes('*')) return altWildcardText
  if (/[/@:?#]/u.test(name)) return `其他域名 ${name} 包含非法字符：只填域名，不要带 http://、路径、端口或邮箱`
  if (!/^[\p{L}\p{N}.-]+$/u.test(name)) return `其他域名 ${name} 包含非法字符：只能有字母、数字、连字符和点`
  const labels = name.split('.')
  if (labels.length < 2) return `其他域名 ${name} 至少包含两级，如 example.com`
  if (labels.some((label) => label === '')) return `其他域名 ${name} 有空的一级（多了一个点）`
  const badLabel = labels.find((label) => label.startsWith('-') || label.endsWith('-'))
  if (badLabel !== undefined) return `其他域名 ${name} 的 ${badLabel} 不能以连字符开头或结尾`
  const last = labels[labels.length - 1]
  if (/^\p{N}+$/u.test(last)) return `其他域名 ${name} 的顶级域不能为纯数字（IP 不支持）`
  return `其他域名 ${name} 的顶级域 ${last} 格式不正确：应为 2-63 个字母`
}

// What is wrong with the further names, or null: the first covered name, else the first name
// that is not a domain or is a wildcard, each named in the text.
export function altNamesProblem(mainDomain, altNames) {
  const covered = coveredName(mainDomain, altNames)
  if (covered) return `${covered.name} 已被通配符 *.${covered.base} 覆盖，无需重复添加`
  for (const name of altNames) {
    if (name.startsWith('*.')) return altWildcardText
    if (!isDomain(name)) return altNameFault(name)
  }
  return null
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
  return altNamesProblem(mainDomain, altNames) === null
}

// The request by the members the back end reads (a name it does not know is refused before
// anything is sent).
export function buildIssueRequest(wizard) {
  const dns = wizard.challengeType === 'dns01'
  return recordOf('IssueRequest', {
    domain: wizard.domain,
    alt_names: [...wizard.altNames],
    challenge_type: wizard.challengeType,
    provider_id: dns && !wizard.dnsManual ? wizard.providerId : null,
    dns_manual: dns ? wizard.dnsManual : false,
    directory: wizard.directory,
    contact_email: String(wizard.email ?? '').trim(),
  })
}

// The first of the matching certificates: the finished job's, else one of the wizard's domain
// (as the user typed it: an IDNA name is stored in its ASCII form and shown in its own).
export function pickResultCert(certs, finishedCertId, domain) {
  const named = (c) => c.domain === domain || (typeof domain === 'string' && c.display_domain === domain.toLowerCase())
  return certs.find((c) => c.id === finishedCertId) ?? certs.find(named) ?? null
}
