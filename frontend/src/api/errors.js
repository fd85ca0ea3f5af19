// The front end's own texts for the back end's error codes. Every text the user reads about a
// failure comes from here; the back end's `detail` is appended to the message.
import { coolDownMinutes } from '../coolDownRules.js'
import contract from './contract.json'

// `suggestion` is the advice for the code's usual cause. Where the back end says more, part of it
// may belong to another cause: `besideDetail` is the advice that still holds beside the back
// end's detail, `besideReason` the advice that still holds when the back end names its own
// reason (both the whole suggestion unless given). `reasonAlone`: a reason the back end names is
// a refusal of another kind than the code's usual one, of which the entry's title and message
// speak; the reason is then the whole text.
function entry(title, message, suggestion, level, { besideDetail = suggestion, besideReason = besideDetail, reasonAlone = false } = {}) {
  return Object.freeze({ title, message, suggestion, level, besideDetail, besideReason, reasonAlone })
}

// Keyed by the back end's codes (`contract.json`): a code the back end does not send stops the
// page from loading, so that a rename on one side fails at once.
function byBackendCode(entries) {
  for (const code of Object.keys(entries)) if (!contract.error_codes.includes(code)) throw new Error(`the back end sends no error code ${code}`)
  return Object.freeze(entries)
}

export const errorTable = byBackendCode({
  ERR_INVALID_DOMAIN: entry('域名格式不正确', '请输入完整的域名，例如 example.com 或 *.example.com', '检查域名拼写，主域名不要包含 http:// 或路径', 'warn'),
  ERR_ACME_CONNECTION: entry('无法连接 ACME 服务', '连接 Let’s Encrypt 服务失败，可能是网络问题', '检查网络连接后重试', 'error'),
  ERR_ACME_ACCOUNT: entry('账户注册失败', '注册 Let’s Encrypt 账户失败', '检查邮箱格式，或更换邮箱后重试', 'error'),
  ERR_ACME_RATE_LIMIT: entry('触发了 Let’s Encrypt 速率限制', '同一域名每周最多签发 50 张正式证书', '请先用测试环境（Staging）验证，或在官网查询配额', 'warn'),
  ERR_ORDER_CREATE: entry('创建订单失败', '无法为域名创建证书订单', '稍后重试，或检查是否触发速率限制', 'error'),
  ERR_CHALLENGE_UNSUPPORTED: entry('该域名不支持此验证方式', '通配符域名只能使用 DNS 验证（DNS-01）', '请切换到 DNS 验证并配置 DNS 服务商', 'warn'),
  // `{port}`: the HTTP-01 port of the settings where the page knows it (see `withPort`).
  ERR_HTTP01_PORT_BUSY: entry('{port}端口被占用', '需要监听{port}端口完成验证，但该端口已被其他程序占用', '关闭占用{port}端口的程序，或改用 DNS 验证', 'warn'),
  ERR_HTTP01_UNREACHABLE: entry('本机 80 端口公网不可达', 'Let’s Encrypt 无法访问您的验证服务', '确保域名解析到本机公网 IP 且路由器/防火墙放行 80 端口；或改用 DNS 验证', 'error'),
  ERR_HTTP01_PRIVILEGE: entry('无权限监听{port}端口', '当前系统不允许普通用户监听{port}端口', '请执行一次 setcap 授权命令（见提示），或改用 DNS 验证', 'warn'),
  ERR_DNS_PROVIDER_AUTH: entry('DNS 服务商认证失败', 'API 密钥无效或无权限', '检查 API Key / Token 是否正确，以及域名是否在账户下', 'error'),
  ERR_DNS_PROVIDER_API: entry('DNS 服务商接口调用失败', '调用 DNS 服务商接口出错', '查看日志详情，或稍后重试', 'error'),
  ERR_DNS_TXT_NOT_FOUND: entry('未找到 DNS 解析区域', '在 DNS 服务商账户下找不到该域名的解析区域', '确认域名已添加到该服务商并开启解析', 'warn'),
  ERR_DNS_PROPAGATION_TIMEOUT: entry('TXT 记录传播超时', '等待 DNS 记录全球生效超时', '稍后重试；若长期如此请检查解析线路或记录值是否正确', 'warn'),
  // Only a reason that is there can be pointed at.
  ERR_VALIDATION_FAILED: entry('域名所有权验证失败', 'Let’s Encrypt 未能确认您对该域名的控制权', '检查验证配置后重试', 'error', { besideDetail: '查看下方详细原因，检查验证配置后重试' }),
  ERR_FINALIZE_FAILED: entry('证书签发失败', 'Let’s Encrypt 拒绝签发证书', '查看返回的详细原因', 'error'),
  ERR_CERT_DOWNLOAD: entry('证书下载失败', '无法从 Let’s Encrypt 下载已签发的证书', '稍后重试', 'error'),
  ERR_CERT_WRITE: entry('证书保存失败', '无法将证书文件写入本机目录', '检查应用数据目录的写入权限', 'error'),
  // Also the refusals while a job runs for the certificate or the name (a delete or a renewal
  // during a renewal), which the back end names: no valid certificate is the matter then.
  ERR_DUPLICATE_CERT: entry('该域名已有有效证书', '距到期超过 30 天的有效证书不可重复申请', '可以对现有证书执行续期', 'info', { besideReason: '', reasonAlone: true }),
  ERR_DEPLOY: entry('部署失败', '证书部署过程中出现错误', '按错误提示排查；如提示需要管理员权限，请以管理员身份运行 Ombri', 'error'),
  // A refused import (a job runs, the file is no backup) is named by the back end, and the advice
  // on folders and disk space is not for it.
  ERR_BACKUP: entry('备份操作失败', '导出或导入备份包时出现错误', '检查目标目录是否可写、磁盘空间是否充足，或重新导出备份包后再试', 'error', { besideReason: '' }),
  ERR_BACKUP_PASSWORD: entry('备份口令错误', '无法解密备份文件，口令不正确或文件已损坏', '确认输入的是导出时设置的口令；口令无法找回，遗失只能重新导出', 'warn'),
  ERR_CANCELED: entry('已取消', '申请任务已被取消', '', 'info'),
  // The back end's detail gives the time that is left; the whole cool-down is no answer then.
  ERR_COOL_DOWN: entry('申请过于频繁', '同一域名刚刚申请失败，需要等待冷却时间', `请 ${coolDownMinutes} 分钟后再试；手动 DNS 模式等待超时不受此限制`, 'warn', { besideDetail: '手动 DNS 模式等待超时不受此限制' }),
  // The port range is the example of the usual cause, not of a refusal the back end names.
  ERR_INVALID_SETTING: entry('设置项无效', '提供的设置值不合法', '请检查输入值（如端口范围 1-65535）', 'warn', { besideReason: '' }),
  ERR_UPDATE_CHECK: entry('检查更新失败', '无法连接更新服务器', '请检查网络后重试；也可前往 GitHub Releases 页面手动下载', 'warn'),
  ERR_UPDATE_DOWNLOAD: entry('下载更新失败', '安装包下载失败', '请检查网络后重试，或前往 GitHub Releases 页面手动下载', 'error'),
  ERR_DB: entry('数据存储错误', '应用数据库读写异常', '查看日志详情', 'error'),
  ERR_INTERNAL: entry('内部错误', '发生了未预期的错误', '请查看日志并反馈', 'error'),
})

const fallbackEntry = entry('操作失败', '发生了错误', '请查看日志详情', 'error')

// A text's `{port}`: the port the caller names, else the words for the validation port, so that
// no text names a port other than the one in use.
function withPort(text, port) {
  return text.replaceAll('{port}', Number.isInteger(port) ? ` ${port} ` : '验证').trim()
}

function entryOf(code, port) {
  // Own properties only: a code such as "constructor" must not find the object's prototype.
  const base = typeof code === 'string' && Object.hasOwn(errorTable, code) ? errorTable[code] : fallbackEntry
  if (!`${base.title}${base.message}${base.suggestion}`.includes('{port}')) return base
  const texts = ['title', 'message', 'suggestion', 'besideDetail', 'besideReason'].map((key) => [key, withPort(base[key], port)])
  return { ...base, ...Object.fromEntries(texts) }
}

const nonEmpty = (text) => typeof text === 'string' && text !== ''
const uncounted = /[\s\p{P}\p{S}]/u

// Whether the back end's message tells the user more than the entry's own texts: several of
// its letters appear nowhere in them. "申请过于频繁，请 10 分钟后再试" says nothing that
// ERR_COOL_DOWN's entry does not; "不是有效的 Ombri 备份文件" says why an import failed.
export function saysMore(code, text) {
  if (!nonEmpty(text) || text === code) return false
  const base = entryOf(code)
  const known = new Set(`${base.title}${base.message}${base.suggestion}`.toLowerCase())
  const letters = [...text.toLowerCase()].filter((c) => !uncounted.test(c))
  const unknown = letters.filter((c) => !known.has(c)).length
  return unknown >= 2 && unknown * 5 >= letters.length
}

// `reason`: the back end's message when it says more than the entry; it leads the detail. A
// detail that only repeats the reason is said once. `port`: the HTTP-01 port in use, when the
// caller knows it.
export function errorInfo(code, detail, reason, { port } = {}) {
  const base = entryOf(code, port)
  const parts = []
  for (const text of [reason, detail].filter(nonEmpty).map((t) => innerText(code, t))) {
    if (nonEmpty(text) && !parts.some((said) => said.includes(text))) parts.push(text)
  }
  // A detail that only repeats the entry says nothing: the advice is the one for no detail.
  const suggestion = nonEmpty(reason) ? base.besideReason : parts.length ? base.besideDetail : base.suggestion
  if (base.reasonAlone && nonEmpty(reason) && parts.length) {
    const [own, ...more] = parts
    const message = more.length ? `${own}（${more.join('：')}）` : own
    return { code, title: own, message, suggestion, level: base.level, alone: true, summary: own, reason: more.length ? more.join('：') : null }
  }
  const message = parts.length ? `${base.message}（${parts.join('：')}）` : base.message
  // `summary` and `reason` apart, for a page that puts the reason under the advice.
  return { code, title: base.title, message, suggestion, level: base.level, summary: base.message, reason: parts.length ? parts.join('：') : null }
}

export class AppError extends Error {
  constructor(code, raw, detail, reason) {
    const info = errorInfo(code, detail, reason)
    const said = info.alone ? info.message : `${info.title}: ${info.message}`
    super(`${said}${info.suggestion ? `（${info.suggestion}）` : ''}`)
    this.name = 'AppError'
    this.code = code
    this.info = info
    this.raw = raw
    this.detail = nonEmpty(detail) ? detail : null
    this.reason = nonEmpty(reason) ? reason : null
  }
}

function normaliseCode(text) {
  if (text.startsWith('ERR_')) return text
  if (/^[A-Z][A-Z0-9_]*$/.test(text)) return `ERR_${text}`
  return text
}

export function toAppError(value) {
  if (typeof value === 'string') return new AppError(value, value, undefined)
  if (typeof value === 'object' && value !== null) {
    const codeGiven = value.code !== undefined && value.code !== null
    const chosen = codeGiven ? value.code : value.message
    if (typeof chosen === 'string' && chosen !== '') {
      const code = normaliseCode(chosen)
      const detail = typeof value.detail === 'string' ? value.detail : undefined
      // The message is the back end's own text for this refusal, unless it stood in for the code.
      const reason = codeGiven && saysMore(code, value.message) ? value.message : undefined
      return new AppError(code, value, detail, reason)
    }
    if (typeof value.message === 'string' && value.message !== '') {
      return new AppError(value.message, value, undefined)
    }
  }
  return new AppError('ERR_INTERNAL', value, undefined)
}

// A detail that is itself an error's text form ("ERR_UPDATE_CHECK: 无法连接 GitHub"): its own
// words when it has the same code as the error around it (nothing when they say no more than
// the entry), else in the user's words as well.
function innerText(code, text) {
  const match = textForm.exec(text)
  if (match && match[1] === code) return saysMore(code, match[2]) ? match[2] : ''
  return errorText(text)
}

const textForm = /^(ERR_[A-Z0-9_]+): ?([\s\S]*)$/

// A failure kept as the back end's text form ("ERR_VALIDATION_FAILED: …", in a renewal notice
// or a certificate's last error) in the user's words: the code's title, then what follows it
// when that says more. Any other text stays as it is.
export function errorText(text) {
  const match = textForm.exec(String(text ?? ''))
  if (!match || !Object.hasOwn(errorTable, match[1])) return String(text ?? '')
  const [, code, rest] = match
  const { title } = entryOf(code)
  // A last error keeps the peer's reason after the message, "域名所有权验证失败（…）": a message
  // that is the title is said once.
  if (rest.startsWith(title) && rest !== title) {
    const more = rest.slice(title.length)
    return saysMore(code, more) ? `${title}${more}` : title
  }
  return saysMore(code, rest) ? `${title}：${rest}` : title
}
