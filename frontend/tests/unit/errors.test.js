import { describe, expect, it } from 'vitest'
import { AppError, errorInfo, errorTable, toAppError } from '../../src/api/errors.js'

describe('errorTable', () => {
  it('has an entry for each of the 28 back-end codes', () => {
    const codes = [
      'ERR_INVALID_DOMAIN', 'ERR_ACME_CONNECTION', 'ERR_ACME_ACCOUNT', 'ERR_ACME_RATE_LIMIT', 'ERR_ORDER_CREATE',
      'ERR_CHALLENGE_UNSUPPORTED', 'ERR_HTTP01_PORT_BUSY', 'ERR_HTTP01_UNREACHABLE', 'ERR_HTTP01_PRIVILEGE',
      'ERR_DNS_PROVIDER_AUTH', 'ERR_DNS_PROVIDER_API', 'ERR_DNS_TXT_NOT_FOUND', 'ERR_DNS_PROPAGATION_TIMEOUT',
      'ERR_VALIDATION_FAILED', 'ERR_FINALIZE_FAILED', 'ERR_CERT_DOWNLOAD', 'ERR_CERT_WRITE', 'ERR_DUPLICATE_CERT',
      'ERR_DEPLOY', 'ERR_BACKUP', 'ERR_BACKUP_PASSWORD', 'ERR_CANCELED', 'ERR_COOL_DOWN', 'ERR_INVALID_SETTING',
      'ERR_UPDATE_CHECK', 'ERR_UPDATE_DOWNLOAD', 'ERR_DB', 'ERR_INTERNAL',
    ]
    expect(Object.keys(errorTable)).toEqual(codes)
    for (const code of codes) expect(['info', 'warn', 'error']).toContain(errorTable[code].level)
  })

  it('writes the typographic apostrophe in Let’s Encrypt', () => {
    expect(errorTable.ERR_ACME_CONNECTION.message).toBe('连接 Let’s Encrypt 服务失败，可能是网络问题')
    expect(JSON.stringify(errorTable)).not.toContain("Let's")
  })
})

describe('errorInfo', () => {
  const cases = [
    { code: 'ERR_DB', detail: undefined, title: '数据存储错误', message: '应用数据库读写异常', suggestion: '查看日志详情', level: 'error' },
    { code: 'ERR_DB', detail: 'disk I/O error', title: '数据存储错误', message: '应用数据库读写异常（disk I/O error）', suggestion: '查看日志详情', level: 'error' },
    { code: 'ERR_DB', detail: '', title: '数据存储错误', message: '应用数据库读写异常', suggestion: '查看日志详情', level: 'error' },
    { code: 'ERR_INVALID_DOMAIN', detail: undefined, title: '域名格式不正确', message: '请输入完整的域名，例如 example.com 或 *.example.com', suggestion: '检查域名拼写，主域名不要包含 http:// 或路径', level: 'warn' },
    { code: 'ERR_CANCELED', detail: undefined, title: '已取消', message: '申请任务已被取消', suggestion: '', level: 'info' },
    { code: 'ERR_NOPE', detail: 'x', title: '操作失败', message: '发生了错误（x）', suggestion: '请查看日志详情', level: 'error' },
    { code: 'constructor', detail: undefined, title: '操作失败', message: '发生了错误', suggestion: '请查看日志详情', level: 'error' },
    { code: undefined, detail: undefined, title: '操作失败', message: '发生了错误', suggestion: '请查看日志详情', level: 'error' },
  ]
  it.each(cases)('$code with detail $detail', ({ code, detail, ...expected }) => {
    expect(errorInfo(code, detail)).toEqual({ code, ...expected })
  })
})

describe('toAppError', () => {
  const cases = [
    { name: 'back-end refusal with detail', value: { code: 'ERR_DUPLICATE_CERT', message: '已存在', detail: 'id 4' }, code: 'ERR_DUPLICATE_CERT',
      text: '该域名已有有效证书: 距到期超过 30 天的有效证书不可重复申请（id 4）（可以对现有证书执行续期）' },
    { name: 'upper-case word gets the prefix', value: { code: 'DB', message: 'x' }, code: 'ERR_DB', text: '数据存储错误: 应用数据库读写异常（查看日志详情）' },
    { name: 'upper-case word with digits', value: { code: 'HTTP01_PORT_BUSY' }, code: 'ERR_HTTP01_PORT_BUSY' },
    { name: 'lower-case word stays', value: { code: 'db', message: 'x' }, code: 'db', text: '操作失败: 发生了错误（请查看日志详情）' },
    { name: 'leading digit stays', value: { code: '1DB' }, code: '1DB' },
    { name: 'message stands in for a missing code', value: { message: 'ERR_BACKUP' }, code: 'ERR_BACKUP' },
    { name: 'message stands in for a null code', value: { code: null, message: 'BACKUP' }, code: 'ERR_BACKUP' },
    { name: 'Chinese message as code', value: { message: '出错了' }, code: '出错了', text: '操作失败: 发生了错误（请查看日志详情）' },
    { name: 'number code falls to the message', value: { code: 5, message: '出错了', detail: 'd' }, code: '出错了', text: '操作失败: 发生了错误（请查看日志详情）' },
    { name: 'null detail is none', value: { code: 'ERR_DB', detail: null }, code: 'ERR_DB', text: '数据存储错误: 应用数据库读写异常（查看日志详情）' },
    { name: 'number detail is none', value: { code: 'ERR_DB', detail: 7 }, code: 'ERR_DB', text: '数据存储错误: 应用数据库读写异常（查看日志详情）' },
    { name: 'empty detail adds nothing', value: { code: 'ERR_DB', detail: '' }, code: 'ERR_DB', text: '数据存储错误: 应用数据库读写异常（查看日志详情）' },
    { name: 'canceled has no suggestion', value: { code: 'ERR_CANCELED' }, code: 'ERR_CANCELED', text: '已取消: 申请任务已被取消' },
    { name: 'canceled with detail ends with it', value: { code: 'ERR_CANCELED', detail: '用户取消' }, code: 'ERR_CANCELED', text: '已取消: 申请任务已被取消（用户取消）' },
    { name: 'plain text from the shell', value: 'command not found', code: 'command not found', text: '操作失败: 发生了错误（请查看日志详情）' },
    { name: 'empty object', value: {}, code: 'ERR_INTERNAL', text: '内部错误: 发生了未预期的错误（请查看日志并反馈）' },
    { name: 'empty code and message', value: { code: '', message: '' }, code: 'ERR_INTERNAL' },
    { name: 'null', value: null, code: 'ERR_INTERNAL' },
    { name: 'number', value: 42, code: 'ERR_INTERNAL' },
  ]
  it.each(cases)('$name', ({ value, code, text }) => {
    const err = toAppError(value)
    expect(err).toBeInstanceOf(AppError)
    expect(err).toBeInstanceOf(Error)
    expect(err.name).toBe('AppError')
    expect(err.code).toBe(code)
    expect(err.raw).toBe(value)
    expect(err.info.code).toBe(code)
    if (text) expect(err.message).toBe(text)
  })
})
