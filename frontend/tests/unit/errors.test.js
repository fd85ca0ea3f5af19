import { describe, expect, it } from 'vitest'
import { AppError, errorInfo, errorTable, errorText, toAppError } from '../../src/api/errors.js'
import contract from '../../src/api/contract.json'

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

  // The table is keyed by the codes the back end's contract lists: a code renamed on one side
  // stops the module from loading, and one the page lacks fails here.
  it('holds exactly the codes the back end sends', () => {
    expect(Object.keys(errorTable)).toEqual(contract.error_codes)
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
    // A detail in an error's text form reads in the user's words too.
    { code: 'ERR_UPDATE_CHECK', detail: 'ERR_UPDATE_CHECK: 连接 api.github.com 超时', title: '检查更新失败', message: '无法连接更新服务器（连接 api.github.com 超时）', suggestion: '请检查网络后重试；也可前往 GitHub Releases 页面手动下载', level: 'warn' },
    { code: 'ERR_INTERNAL', detail: 'ERR_VALIDATION_FAILED: 域名所有权验证失败', title: '内部错误', message: '发生了未预期的错误（域名所有权验证失败）', suggestion: '请查看日志并反馈', level: 'error' },
    { code: 'ERR_VALIDATION_FAILED', detail: 'ERR_VALIDATION_FAILED: 域名所有权验证失败', title: '域名所有权验证失败', message: 'Let’s Encrypt 未能确认您对该域名的控制权', suggestion: '检查验证配置后重试', level: 'error' },
    // Only a reason on the page can be pointed at.
    { code: 'ERR_VALIDATION_FAILED', detail: 'urn:ietf:params:acme:error:connection: refused', title: '域名所有权验证失败', message: 'Let’s Encrypt 未能确认您对该域名的控制权（urn:ietf:params:acme:error:connection: refused）', suggestion: '查看下方详细原因，检查验证配置后重试', level: 'error' },
    { code: 'ERR_DB', detail: 'ERR_DB:', title: '数据存储错误', message: '应用数据库读写异常', suggestion: '查看日志详情', level: 'error' },
    { code: 'constructor', detail: undefined, title: '操作失败', message: '发生了错误', suggestion: '请查看日志详情', level: 'error' },
    { code: undefined, detail: undefined, title: '操作失败', message: '发生了错误', suggestion: '请查看日志详情', level: 'error' },
  ]
  it.each(cases)('$code with detail $detail', ({ code, detail, ...expected }) => {
    const { summary, reason, ...info } = errorInfo(code, detail)
    expect(info).toEqual({ code, ...expected })
    // The message is the summary with the reason, when there is one, in brackets.
    expect(reason === null ? summary : `${summary}（${reason}）`).toBe(expected.message)
  })
})

describe('the port a text names', () => {
  it.each([
    { port: 43086, title: '43086 端口被占用', message: '需要监听 43086 端口完成验证，但该端口已被其他程序占用', suggestion: '关闭占用 43086 端口的程序，或改用 DNS 验证' },
    { port: 80, title: '80 端口被占用', message: '需要监听 80 端口完成验证，但该端口已被其他程序占用', suggestion: '关闭占用 80 端口的程序，或改用 DNS 验证' },
    // Not known: no port is named.
    { port: undefined, title: '验证端口被占用', message: '需要监听验证端口完成验证，但该端口已被其他程序占用', suggestion: '关闭占用验证端口的程序，或改用 DNS 验证' },
  ])('port $port', ({ port, ...expected }) => {
    const info = errorInfo('ERR_HTTP01_PORT_BUSY', '地址已在使用 (os error 98)', undefined, { port })
    // The sentence alone, and the system's text apart from it.
    const { message, ...rest } = expected
    expect(info).toMatchObject({ ...rest, summary: message, reason: '地址已在使用 (os error 98)' })
  })

  // A port below 1024 that is not 80 is refused to an ordinary user as well.
  it.each([
    { port: 443, title: '无权限监听 443 端口', message: '当前系统不允许普通用户监听 443 端口' },
    { port: 80, title: '无权限监听 80 端口', message: '当前系统不允许普通用户监听 80 端口' },
    { port: undefined, title: '无权限监听验证端口', message: '当前系统不允许普通用户监听验证端口' },
  ])('privilege at port $port', ({ port, title, message }) => {
    expect(errorInfo('ERR_HTTP01_PRIVILEGE', undefined, undefined, { port })).toMatchObject({ title, summary: message })
  })

  it("keeps the back end's port in a stored failure", () => {
    expect(errorText('ERR_HTTP01_PORT_BUSY: 端口 43086 被占用')).toBe('验证端口被占用：端口 43086 被占用')
    expect(toAppError({ code: 'ERR_HTTP01_PORT_BUSY', message: '端口 43086 被占用' }).message).not.toMatch(/\b80\b/)
  })
})

describe('toAppError', () => {
  const cases = [
    { name: 'back-end refusal with detail', value: { code: 'ERR_DUPLICATE_CERT', message: '该域名已有有效证书', detail: 'id 4' }, code: 'ERR_DUPLICATE_CERT',
      text: '该域名已有有效证书: 距到期超过 30 天的有效证书不可重复申请（id 4）（可以对现有证书执行续期）' },
    // The back end's message leads the detail wherever it says more than the entry, is said
    // once, and takes the place of advice that is for the code's usual cause only.
    { name: 'a backup that is none', value: { code: 'ERR_BACKUP', message: '不是有效的 Ombri 备份文件' }, code: 'ERR_BACKUP',
      text: '备份操作失败: 导出或导入备份包时出现错误（不是有效的 Ombri 备份文件）' },
    { name: 'an import while a job runs', value: { code: 'ERR_BACKUP', message: '有正在进行的申请或续期任务，请等它结束后再导入' }, code: 'ERR_BACKUP',
      text: '备份操作失败: 导出或导入备份包时出现错误（有正在进行的申请或续期任务，请等它结束后再导入）' },
    { name: 'an import while a job runs, the reason also as detail', value: { code: 'ERR_BACKUP', message: '有正在进行的申请或续期任务，请等它结束后再导入', detail: '有正在进行的申请或续期任务，请等它结束后再导入' }, code: 'ERR_BACKUP',
      text: '备份操作失败: 导出或导入备份包时出现错误（有正在进行的申请或续期任务，请等它结束后再导入）' },
    { name: 'a failed export without a reason keeps the advice', value: { code: 'ERR_BACKUP', message: '备份操作失败', detail: 'No space left on device' }, code: 'ERR_BACKUP',
      text: '备份操作失败: 导出或导入备份包时出现错误（No space left on device）（检查目标目录是否可写、磁盘空间是否充足，或重新导出备份包后再试）' },
    // An import that fails at the tag: the pass phrase or the file, and the advice beside it,
    // with no brackets inside brackets.
    { name: 'a backup that does not decrypt', value: { code: 'ERR_BACKUP_PASSWORD', message: '备份口令错误，或备份文件已损坏' }, code: 'ERR_BACKUP_PASSWORD',
      text: '备份口令错误: 无法解密备份文件，口令不正确或文件已损坏（确认输入的是导出时设置的口令；口令无法找回，遗失只能重新导出）' },
    { name: 'a backup that decrypts under its pass phrase but fails its check', value: { code: 'ERR_BACKUP', message: '备份文件不完整或已损坏', detail: '口令正确，但文件内容未通过校验，文件被截断或改动过；文件长 5000 字节' }, code: 'ERR_BACKUP',
      text: '备份操作失败: 导出或导入备份包时出现错误（备份文件不完整或已损坏：口令正确，但文件内容未通过校验，文件被截断或改动过；文件长 5000 字节）' },
    // A refusal while a job runs is of another kind than a valid duplicate: its reason alone.
    { name: 'a delete during a renewal, reason and detail', value: { code: 'ERR_DUPLICATE_CERT', message: '该证书正在续期中，请等续期结束后再删除', detail: 'job 7' }, code: 'ERR_DUPLICATE_CERT',
      text: '该证书正在续期中，请等续期结束后再删除（job 7）' },
    { name: 'a delete during a renewal, the reason also as detail', value: { code: 'ERR_DUPLICATE_CERT', message: '该证书正在续期中，请等续期结束后再删除', detail: '该证书正在续期中，请等续期结束后再删除' }, code: 'ERR_DUPLICATE_CERT',
      text: '该证书正在续期中，请等续期结束后再删除' },
    { name: 'a renewal while one runs', value: { code: 'ERR_DUPLICATE_CERT', message: '该证书正在续期中，请稍候' }, code: 'ERR_DUPLICATE_CERT', text: '该证书正在续期中，请稍候' },
    { name: 'a valid duplicate keeps the entry', value: { code: 'ERR_DUPLICATE_CERT', message: '该域名已有有效证书（距到期超过 30 天），可直接对现有证书执行续期', detail: 'cert_id=4' }, code: 'ERR_DUPLICATE_CERT',
      text: '该域名已有有效证书: 距到期超过 30 天的有效证书不可重复申请（cert_id=4）（可以对现有证书执行续期）' },
    { name: 'a setting refused for its own reason', value: { code: 'ERR_INVALID_SETTING', message: '切换 DNS 服务商类型时必须重新填写新类型的密钥' }, code: 'ERR_INVALID_SETTING',
      text: '设置项无效: 提供的设置值不合法（切换 DNS 服务商类型时必须重新填写新类型的密钥）' },
    { name: 'a reason whose advice holds for every cause keeps it', value: { code: 'ERR_DNS_PROVIDER_API', message: 'DNS 服务商不存在' }, code: 'ERR_DNS_PROVIDER_API',
      text: 'DNS 服务商接口调用失败: 调用 DNS 服务商接口出错（DNS 服务商不存在）（查看日志详情，或稍后重试）' },
    { name: 'a detail that holds the reason adds nothing', value: { code: 'ERR_INTERNAL', message: '无法打开该位置', detail: '无法打开该位置' }, code: 'ERR_INTERNAL',
      text: '内部错误: 发生了未预期的错误（无法打开该位置）（请查看日志并反馈）' },
    { name: 'an opener without a file manager', value: { code: 'ERR_INTERNAL', message: '无法打开该位置', detail: 'No application is registered' }, code: 'ERR_INTERNAL',
      text: '内部错误: 发生了未预期的错误（无法打开该位置：No application is registered）（请查看日志并反馈）' },
    // The time left comes from the detail alone.
    { name: 'a cool-down message that only repeats the entry', value: { code: 'ERR_COOL_DOWN', message: '申请过于频繁，请 10 分钟后再试', detail: '还需等待 8 分 12 秒' }, code: 'ERR_COOL_DOWN',
      text: '申请过于频繁: 同一域名刚刚申请失败，需要等待冷却时间（还需等待 8 分 12 秒）（手动 DNS 模式等待超时不受此限制）' },
    { name: 'a cool-down refusal of a renewal', value: { code: 'ERR_COOL_DOWN', message: '申请过于频繁，请 10 分钟后再试', detail: '请 3 分钟后再试' }, code: 'ERR_COOL_DOWN',
      text: '申请过于频繁: 同一域名刚刚申请失败，需要等待冷却时间（请 3 分钟后再试）（手动 DNS 模式等待超时不受此限制）' },
    { name: 'a message equal to the code', value: { code: 'ERR_DB', message: 'ERR_DB' }, code: 'ERR_DB', text: '数据存储错误: 应用数据库读写异常（查看日志详情）' },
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

describe('errorText', () => {
  it.each([
    ['ERR_VALIDATION_FAILED: 域名所有权验证失败', '域名所有权验证失败'],
    // A renewal's last error keeps the authority's reason after the message, which is said once.
    [
      'ERR_VALIDATION_FAILED: 域名所有权验证失败（Validation failed: DNS problem: could not resolve _acme-challenge.shop.test）',
      '域名所有权验证失败（Validation failed: DNS problem: could not resolve _acme-challenge.shop.test）',
    ],
    ['ERR_DNS_PROVIDER_AUTH: Cloudflare 认证失败', 'DNS 服务商认证失败：Cloudflare 认证失败'],
    ['ERR_VALIDATION_FAILED:', '域名所有权验证失败'],
    ['ERR_NOPE: 某事', 'ERR_NOPE: 某事'],
    ['续期启动失败：端口被占用', '续期启动失败：端口被占用'],
    [null, ''],
  ])('%s', (text, shown) => {
    expect(errorText(text)).toBe(shown)
  })
})
