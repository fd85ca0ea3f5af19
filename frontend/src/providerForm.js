// The provider kinds the DNS page offers, with their form fields, and the form's checks.
// Each kind: its name, the badge of its row on the DNS page, the chip beside it in the wizard,
// the form's fields and a note under them (null for none).

export const providerCatalogue = [
  {
    kind: 'aliyun',
    name: '阿里云 DNS',
    badge: '阿',
    chip: '阿里云',
    note: null,
    fields: [
      { key: 'access_key_id', label: 'AccessKey ID', placeholder: 'LTAI...', secret: false },
      { key: 'access_key_secret', label: 'AccessKey Secret', secret: true },
    ],
  },
  {
    kind: 'dnspod',
    name: 'DNSPod / 腾讯云',
    badge: '腾',
    chip: 'DNSPod/腾讯云',
    note: '提示：DNSPod 旧版使用 API Token（ID,Token）；腾讯云新用户请使用 API 密钥（SecretId/SecretKey）可留空此页，稍后在申请时选择腾讯云签名方式。当前版本支持 DNSPod 旧版 Token。',
    fields: [
      { key: 'token_id', label: 'Token ID（DNSPod 旧版可不填）', placeholder: '12345', secret: false },
      { key: 'login_token', label: 'API Token', placeholder: 'ID,Token', secret: true },
    ],
  },
  {
    kind: 'cloudflare',
    name: 'Cloudflare',
    badge: 'CF',
    chip: 'Cloudflare',
    note: null,
    fields: [{ key: 'api_token', label: 'API Token（Zone:DNS:Edit 权限）', placeholder: 'xxxxxxxx', secret: true }],
  },
]

// The keys whose values the back end keeps in the secret vault.
export const secretKeys = ['access_key_secret', 'login_token', 'api_token']

export const catalogueEntry = (kind) => providerCatalogue.find((c) => c.kind === kind) ?? providerCatalogue[2]

// "添加阿里云 DNS", "添加 Cloudflare": a blank between the Chinese verb and a name in Latin letters.
export const withVerb = (verb, name) => (/^[A-Za-z0-9]/.test(name) ? `${verb} ${name}` : `${verb}${name}`)

// The messages that stop a save; a provider being edited keeps its stored secrets.
export function providerFormMessages(form) {
  const messages = []
  if (String(form.label ?? '').trim() === '') messages.push('请填写名称')
  for (const field of catalogueEntry(form.kind).fields) {
    const value = String(form.config?.[field.key] ?? '').trim()
    if (value === '' && field.secret && form.id === undefined) messages.push(`请填写 ${field.label}`)
  }
  return messages
}

// Every value as trimmed text; an empty secret is left out so the stored one stays.
export function providerConfigToSend(config) {
  const out = {}
  for (const [key, raw] of Object.entries(config ?? {})) {
    const value = String(raw ?? '').trim()
    if (value === '' && secretKeys.includes(key)) continue
    out[key] = value
  }
  return out
}
