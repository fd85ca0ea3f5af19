import { coolDownLeft, coolDownMs, startsCoolDown, waitText } from '../../src/coolDownRules.js'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { certBadge, filterCerts, issuerText, remainingBarWidth, remainingText, shownAltNames, shownDomain, shownName } from '../../src/certView.js'
import StepChallenge from '../../src/components/wizard/StepChallenge.vue'
import StepEnvironment from '../../src/components/wizard/StepEnvironment.vue'
import { certFolder } from '../../src/stores/certs.js'
import { altNamesProblem, altNamesValid, buildIssueRequest, coveredName, isDomain, isEmail, isEmailOrBlank, parseAltNames, pickResultCert } from '../../src/wizardRules.js'
import { readMembers, recordOf } from '../../src/api/records.js'
import contract from '../../src/api/contract.json'
import { providerConfigToSend, providerFormMessages } from '../../src/providerForm.js'
import { backupFileTooLarge, bytesToBase64, exportPassphraseProblem, fileFolder } from '../../src/backupRules.js'
import { filterLines, logCopyText } from '../../src/logFormat.js'
import { isPort } from '../../src/settingsRules.js'
import { rowWindow } from '../../src/rowWindow.js'
import { useWizardStore } from '../../src/stores/wizard.js'
import { useProvidersStore } from '../../src/stores/providers.js'
import { installFakeBridge, removeFakeBridge } from './fakeBridge.js'

const cert = (status, days) => ({ status, days_remaining: days })

describe('certificate badges and filters', () => {
  it.each([
    ['issued', 31, '有效', 'brand', false],
    ['issued', 30, '即将到期', 'amber', false],
    ['issued', 8, '即将到期', 'amber', false],
    ['issued', 7, '即将到期', 'red', true],
    ['issued', 0, '即将到期', 'red', true],
    ['renewing', 50, '续期中', 'sky', false],
    ['waiting', 20, '等待续期', 'sky', false],
    ['failed', 50, '失败', 'red', false],
    ['expired', 0, '已过期', 'red', true],
    ['revoked', 50, '已吊销', 'grey', false],
  ])('%s with %i days: %s', (status, days, label, colour, pulse) => {
    expect(certBadge(cert(status, days))).toEqual({ label, colour, pulse })
  })

  it('names the place of a renewal waiting for its turn', () => {
    expect(certBadge({ ...cert('waiting', 20), queue_place: 3 }).label).toBe('等待续期（第 3 位）')
  })

  it('sorts certificates into the four filters, renewals among the due ones', () => {
    const list = [cert('issued', 31), cert('issued', 30), cert('issued', 7), cert('expired', 0), cert('failed', 60), cert('renewing', 10), cert('revoked', 10), cert('waiting', 20)]
    expect(filterCerts(list, 'all')).toHaveLength(8)
    expect(filterCerts(list, 'valid')).toEqual([list[0]])
    expect(filterCerts(list, 'expiring')).toEqual([list[1], list[2], list[5], list[7]])
    expect(filterCerts(list, 'expired')).toEqual([list[3], list[4]])
  })

  const now = Date.parse('2026-06-01T00:00:00Z')
  const ending = (status, days, expires_at) => ({ status, days_remaining: days, expires_at })
  it.each([
    ['days left', ending('issued', 40, '2026-07-11T05:00:00+00:00'), '40 天'],
    ['a 12-hour certificate just issued', ending('issued', 0, '2026-06-01T12:00:00+00:00'), '12 小时'],
    ['half an hour left', ending('issued', 0, '2026-06-01T00:30:00+00:00'), '不足 1 小时'],
    ['ended', ending('expired', 0, '2026-05-31T23:00:00+00:00'), '0 天'],
    ['an expiry that does not read', ending('issued', 0, 'next spring'), '0 天'],
  ])('what is left: %s', (_, c, text) => {
    expect(remainingText(c, now)).toBe(text)
  })

  it.each([
    [0, 0],
    [-3, 0],
    [1, 1],
    [45, 50],
    [89, 99],
    [90, 100],
    [200, 100],
  ])('a bar for %i days is %i %% wide', (days, width) => {
    expect(remainingBarWidth(days)).toBe(width)
  })

  it('names Let’s Encrypt when the issuer is unknown', () => {
    expect(issuerText({ issuer: null })).toBe('Let’s Encrypt')
    expect(issuerText({ issuer: '(STAGING) Ersatz' })).toBe('(STAGING) Ersatz')
  })

  it.each([
    ['/data/certs/a.example.com/fullchain.pem', '/data/certs/a.example.com'],
    ['C:\\data\\certs\\_.example.com\\fullchain.pem', 'C:\\data\\certs\\_.example.com'],
    ['fullchain.pem', 'fullchain.pem'],
    [null, ''],
  ])('the folder of %s', (path, folder) => {
    expect(certFolder(path)).toBe(folder)
  })
})

describe('wizard rules', () => {
  it.each([
    ['example.com', true],
    ['*.example.com', true],
    ['a-b.example.com', true],
    ['例子.测试', true],
    ['EXAMPLE.COM', true],
    ['example.123', false],
    ['-a.example.com', false],
    ['a-.example.com', false],
    ['example', false],
    ['http://example.com', false],
    ['*.*.example.com', false],
    ['example.com/path', false],
  ])('%s is a domain: %s', (text, ok) => {
    expect(isDomain(text)).toBe(ok)
  })

  it('splits further names at commas, trims them and drops empty ones', () => {
    expect(parseAltNames(' www.example.com, ,api.example.com ,')).toEqual(['www.example.com', 'api.example.com'])
    expect(parseAltNames(' , ,, ')).toEqual([])
    expect(parseAltNames('')).toEqual([])
  })

  // What a Chinese input method types for a comma, and the other separators a user means.
  it.each([
    ['www.shop.walk.test，api.shop.walk.test', 'full-width comma'],
    ['www.shop.walk.test、api.shop.walk.test', 'ideographic comma'],
    ['www.shop.walk.test;api.shop.walk.test', 'semicolon'],
    ['www.shop.walk.test；api.shop.walk.test', 'full-width semicolon'],
    ['www.shop.walk.test api.shop.walk.test', 'blank'],
    ['www.shop.walk.test\u3000api.shop.walk.test', 'ideographic space'],
    ['www.shop.walk.test\napi.shop.walk.test\r\n', 'new lines'],
    ['www.shop.walk.test ， 、 api.shop.walk.test', 'several at once'],
  ])('splits %j (%s)', (text) => {
    expect(parseAltNames(text)).toEqual(['www.shop.walk.test', 'api.shop.walk.test'])
    expect(altNamesValid('shop.walk.test', parseAltNames(text))).toBe(true)
  })

  // Each fault is told by its own reason, naming the name; the wildcard text only for a wildcard.
  it.each([
    ['shop.test', ['www.shop.test'], null],
    ['shop.test', ['*.b.shop.test'], '其他域名格式不正确（不支持通配符）'],
    ['shop.test', ['a*.shop.test'], '其他域名格式不正确（不支持通配符）'],
    ['*.shop.test', ['x.shop.test'], 'x.shop.test 已被通配符 *.shop.test 覆盖，无需重复添加'],
    ['shop.test', ['localhost'], '其他域名 localhost 至少包含两级，如 example.com'],
    ['shop.test', ['https://www.shop.test'], '其他域名 https://www.shop.test 包含非法字符：只填域名，不要带 http://、路径、端口或邮箱'],
    ['shop.test', ['ops@shop.test'], '其他域名 ops@shop.test 包含非法字符：只填域名，不要带 http://、路径、端口或邮箱'],
    ['shop.test', ['a_b.shop.test'], '其他域名 a_b.shop.test 包含非法字符：只能有字母、数字、连字符和点'],
    ['shop.test', ['a..shop.test'], '其他域名 a..shop.test 有空的一级（多了一个点）'],
    ['shop.test', ['-a.shop.test'], '其他域名 -a.shop.test 的 -a 不能以连字符开头或结尾'],
    ['shop.test', ['shop.123'], '其他域名 shop.123 的顶级域不能为纯数字（IP 不支持）'],
    ['shop.test', ['shop.t1'], '其他域名 shop.t1 的顶级域 t1 格式不正确：应为 2-63 个字母'],
    ['shop.test', ['www.shop.test', 'bad_one.test', 'localhost'], '其他域名 bad_one.test 包含非法字符：只能有字母、数字、连字符和点'],
  ])('main %s with %j: %j', (main, alts, problem) => {
    expect(altNamesProblem(main, alts)).toBe(problem)
    expect(altNamesValid(main, alts)).toBe(problem === null)
  })

  it('finds the first name a wildcard covers', () => {
    expect(coveredName('*.a.example.com', ['y.x.a.example.com', 'x.a.example.com'])).toEqual({ name: 'x.a.example.com', base: 'a.example.com' })
    expect(coveredName('*.a.example.com', ['y.x.a.example.com', 'a.example.com'])).toBeNull()
    expect(coveredName('a.example.com', ['x.a.example.com'])).toBeNull()
  })

  it.each([
    ['*.a.example.com', [], true],
    ['*.a.example.com', ['x.a.example.com'], false],
    ['*.a.example.com', ['y.x.a.example.com', 'a.example.com'], true],
    ['example.com', ['*.b.example.com'], false],
    ['example.com', ['bad_name'], false],
    ['example.com', ['www.example.com'], true],
  ])('main %s with %j: valid %s', (main, alts, ok) => {
    expect(altNamesValid(main, alts)).toBe(ok)
  })

  it.each([
    ['a@b.co', true],
    ['  a@b.co  ', true],
    ['a@b', false],
    ['a@@b.co', false],
    ['a b@c.co', false],
    ['', false],
  ])('%j is an address: %s', (text, ok) => {
    expect(isEmail(text)).toBe(ok)
  })

  // The settings may keep no address; any other text is held to the wizard's rule.
  it.each([
    ['', true],
    ['   ', true],
    ['a@b.co', true],
    ['not-an-email', false],
    ['a@b', false],
  ])('%j may be the settings address: %s', (text, ok) => {
    expect(isEmailOrBlank(text)).toBe(ok)
  })

  const answers = { domain: 'a.example.com', altNames: ['www.a.example.com'], providerId: 4, dnsManual: false, directory: 'production', email: ' ops@example.com ' }

  it('sends no provider and no manual flag for HTTP-01', () => {
    expect(buildIssueRequest({ ...answers, challengeType: 'http01', dnsManual: true })).toEqual({
      domain: 'a.example.com', alt_names: ['www.a.example.com'], challenge_type: 'http01', provider_id: null, dns_manual: false, directory: 'production', contact_email: 'ops@example.com',
    })
  })

  it('builds the request by the members of the back end and refuses one it does not know', () => {
    expect(Object.keys(buildIssueRequest({ ...answers, challengeType: 'http01' }))).toEqual(contract.records.IssueRequest.members)
    expect(() => recordOf('IssueRequest', { domain: 'a.test', challenge_type: 'http01', contact_email: '', acme_directory: 'production' })).toThrow(
      "the back end's IssueRequest has no member acme_directory",
    )
    expect(() => recordOf('IssueRequest', { domain: 'a.test', challenge_type: 'http01' })).toThrow('IssueRequest needs its member contact_email')
    expect(() => recordOf('ProviderInput', { kind: 'dnspod', label: 'd', config: {}, secret: 'x' })).toThrow("the back end's ProviderInput has no member secret")
    expect(recordOf('ProviderInput', { kind: 'dnspod', label: 'd', config: {} })).toEqual({ kind: 'dnspod', label: 'd', config: {} })
  })

  it('sends the provider for automatic DNS and none for manual DNS', () => {
    expect(buildIssueRequest({ ...answers, challengeType: 'dns01' })).toMatchObject({ provider_id: 4, dns_manual: false })
    expect(buildIssueRequest({ ...answers, challengeType: 'dns01', dnsManual: true })).toMatchObject({ provider_id: null, dns_manual: true })
  })

  it('picks the finished certificate, else one of the domain', () => {
    const certs = [{ id: 3, domain: 'a.example.com' }, { id: 2, domain: 'b.example.com' }]
    expect(pickResultCert(certs, 2, 'a.example.com')).toBe(certs[1])
    expect(pickResultCert(certs, 99, 'a.example.com')).toBe(certs[0])
    expect(pickResultCert(certs, null, 'c.example.com')).toBeNull()
  })

  it('finds a Chinese name as typed among certificates stored in ASCII form', () => {
    const certs = [{ id: 5, domain: 'xn--czrs0t.walk.test', display_domain: '商店.walk.test' }]
    expect(pickResultCert(certs, null, '商店.walk.test')).toBe(certs[0])
  })
})

describe('wizard and provider stores', () => {
  let fake
  beforeEach(() => {
    fake = installFakeBridge()
    setActivePinia(createPinia())
  })
  afterEach(removeFakeBridge)

  it('resetAll keeps the environment and the address', () => {
    const wizard = useWizardStore()
    Object.assign(wizard, { step: 4, domain: 'a.example.com', altNames: ['b'], challengeType: 'http01', providerId: 2, dnsManual: true, directory: 'production', email: 'x@y.zz', resultCert: {}, submitting: true, jobId: 'j', renewal: { id: 3, domain: 'c.example.com' }, heldStep: 2 })
    wizard.resetAll()
    expect(wizard.$state).toEqual({ step: 0, domain: '', altNames: [], challengeType: 'dns01', providerId: null, dnsManual: false, directory: 'production', email: 'x@y.zz', resultCert: null, submitting: false, jobId: null, renewal: null, heldStep: null })
  })

  it('saves then reads the list again; removes without a new fetch', async () => {
    const providers = useProvidersStore()
    fake.answer('save_provider', 7)
    fake.answer('list_providers', [{ id: 7 }, { id: 8 }])
    await expect(providers.save({ kind: 'cloudflare', label: 'c', config: {} })).resolves.toBe(7)
    expect(fake.calls.map((c) => c.name)).toEqual(['save_provider', 'list_providers'])
    await providers.remove(7)
    expect(providers.providers).toEqual([{ id: 8 }])
    expect(fake.named('list_providers')).toHaveLength(1)
  })

  it('gives the new id with the failure of the list read after a good save', async () => {
    const providers = useProvidersStore()
    fake.answer('save_provider', 9)
    fake.refuse('list_providers', { code: 'ERR_DB', message: 'm' })
    await expect(providers.save({ kind: 'cloudflare', label: 'c', config: { api_token: 't' } })).rejects.toMatchObject({ code: 'ERR_DB', savedId: 9 })
    fake.refuse('save_provider', { code: 'ERR_DNS_PROVIDER_API', message: 'm' })
    const refused = await providers.save({ kind: 'cloudflare', label: 'c', config: {} }).catch((err) => err)
    expect(refused.code).toBe('ERR_DNS_PROVIDER_API')
    expect(refused.savedId).toBeUndefined()
  })

  // As every store's list read: the failure is kept for the page, and given to the caller.
  it('keeps the list and the failure when a fetch fails', async () => {
    const providers = useProvidersStore()
    providers.providers = [{ id: 1 }]
    fake.refuse('list_providers', { code: 'ERR_DB', message: 'm' })
    await expect(providers.fetchProviders()).resolves.toMatchObject({ code: 'ERR_DB' })
    expect(providers.providers).toEqual([{ id: 1 }])
    expect(providers.loading).toBe(false)
    expect(providers.error).toMatch(/^数据存储错误/)
    fake.answer('list_providers', [{ id: 2 }])
    await expect(providers.fetchProviders()).resolves.toBeNull()
    expect(providers).toMatchObject({ providers: [{ id: 2 }], error: null })
  })
})

describe('names as a person reads them', () => {
  const cert = { domain: 'xn--czrs0t.walk.test', alt_names: ['www.xn--czrs0t.walk.test'], display_domain: '商店.walk.test', display_alt_names: ['www.商店.walk.test'] }

  it('shows the back end\'s display form and falls back to the stored one', () => {
    expect(shownDomain(cert)).toBe('商店.walk.test')
    expect(shownAltNames(cert)).toEqual(['www.商店.walk.test'])
    expect(shownDomain({ domain: 'shop.test' })).toBe('shop.test')
    expect(shownName('xn--czrs0t.walk.test', [cert])).toBe('商店.walk.test')
    expect(shownName('other.test', [cert])).toBe('other.test')
  })
})

describe('the contract\'s defaults and limits', () => {
  it('knows the members the back end writes and refuses one it does not', () => {
    expect(readMembers('acme://job-finished', ['job_id', 'cert_id'])).toEqual(['job_id', 'cert_id'])
    expect(() => readMembers('acme://job-finished', ['jobId'])).toThrow("the back end's acme://job-finished has no member jobId")
    expect(() => readMembers('CertificateView', ['shown_name'])).toThrow("the back end's CertificateView has no member shown_name")
  })

  // The page holds no copy: each rule reads the back end's value.
  it('takes the port range and the pass phrase length from the back end', () => {
    const { min, max } = contract.limits.http01_port
    expect(isPort(min)).toBe(true)
    expect(isPort(max)).toBe(true)
    expect(isPort(min - 1)).toBe(false)
    expect(isPort(max + 1)).toBe(false)
    expect(exportPassphraseProblem('x'.repeat(contract.limits.backup_passphrase_min_code_points), 'x'.repeat(contract.limits.backup_passphrase_min_code_points))).toBeNull()
  })

  it('draws the wizard\'s port from the settings of a fresh installation', () => {
    expect(StepChallenge.props.http01Port.default).toBe(contract.settings_defaults.http01_port)
    expect(StepEnvironment.props.http01Port.default).toBe(contract.settings_defaults.http01_port)
  })
})

describe('settings page checks', () => {
  it.each([
    [80, true],
    [1, true],
    [65535, true],
    [0, false],
    [65536, false],
    ['', false],
    [8.5, false],
    [Number.NaN, false],
  ])('port %j is valid: %s', (value, valid) => {
    expect(isPort(value)).toBe(valid)
  })
})

describe('provider form', () => {
  it.each([
    [{ kind: 'cloudflare', label: 'CF', config: {} }, ['请填写 API Token（Zone:DNS:Edit 权限）']],
    [{ kind: 'cloudflare', label: '   ', config: { api_token: 't' } }, ['请填写名称']],
    [{ kind: 'aliyun', label: 'A', config: { access_key_secret: 's' } }, []],
    [{ kind: 'aliyun', label: 'A', config: { access_key_id: 'id', access_key_secret: '   ' } }, ['请填写 AccessKey Secret']],
    [{ kind: 'dnspod', label: 'D', config: {} }, ['请填写 API Token']],
    [{ id: 3, kind: 'dnspod', label: 'D', config: {} }, []],
  ])('%j gives %j', (form, messages) => {
    expect(providerFormMessages(form)).toEqual(messages)
  })

  it('trims every value and leaves out empty secrets', () => {
    expect(providerConfigToSend({ access_key_id: ' id ', access_key_secret: '  ', login_token: '', api_token: undefined, token_id: null, extra: 5 })).toEqual({
      access_key_id: 'id', token_id: '', extra: '5',
    })
    expect(providerConfigToSend({ api_token: ' t ' })).toEqual({ api_token: 't' })
  })
})

describe('backup limits', () => {
  it.each([
    ['1234567', '1234567', '备份口令至少 8 位'],
    ['12345678', '12345678', null],
    ['12345678', '12345679', '两次输入的口令不一致'],
    ['', '', '备份口令至少 8 位'],
    // Counted in code points as the back end counts: four emoji are four, not eight.
    ['🔑🔑🔑🔑', '🔑🔑🔑🔑', '备份口令至少 8 位'],
    ['🔑🔑🔑🔑🔑🔑🔑🔑', '🔑🔑🔑🔑🔑🔑🔑🔑', null],
    ['口令口令口令口令', '口令口令口令口令', null],
  ])('%j and %j: %j', (a, b, problem) => {
    expect(exportPassphraseProblem(a, b)).toBe(problem)
  })

  it('accepts a file of exactly 64 MiB and refuses one byte more', () => {
    expect(backupFileTooLarge(67108864)).toBe(false)
    expect(backupFileTooLarge(67108865)).toBe(true)
  })

  it.each([
    ['/home/u/Downloads/backup.bak', '/home/u/Downloads'],
    ['C:\\Users\\u\\Downloads\\b.bak', 'C:\\Users\\u\\Downloads'],
    ['/backup.bak', '/backup.bak'],
    ['backup.bak', 'backup.bak'],
  ])('the folder of %s is %s', (path, folder) => {
    expect(fileFolder(path)).toBe(folder)
  })

  it('encodes bytes as padded standard Base64, across the piece boundary', () => {
    expect(bytesToBase64(new Uint8Array([]))).toBe('')
    expect(bytesToBase64(new Uint8Array([0xfb, 0xff]))).toBe('+/8=')
    const big = new Uint8Array(32768 * 2 + 5).map((_, i) => (i * 7) & 0xff)
    expect(bytesToBase64(big)).toBe(Buffer.from(big).toString('base64'))
  })
})

describe('log page', () => {
  const lines = [
    { time: '10:00:02', level: 'ERROR', msg: 'b' },
    { time: '10:00:01', level: 'INFO', msg: 'a' },
    { time: '10:00:00', level: 'DEBUG', msg: 'z' },
  ]
  it('copies every line in the loaded order', () => {
    expect(logCopyText(lines)).toBe('[10:00:02][ERROR] b\n[10:00:01][INFO] a\n[10:00:00][DEBUG] z')
  })
  it('filters by level', () => {
    expect(filterLines(lines, 'ERROR')).toEqual([lines[0]])
    expect(filterLines(lines, 'all')).toBe(lines)
  })
})

describe('rows drawn of a long list', () => {
  // 200 items two to a row (100 rows) 100 px apart, a view 350 px high, one row more either side.
  const at = (viewTop, count = 200) => rowWindow({ count, perRow: 2, rowHeight: 100, viewTop, viewHeight: 350, overscan: 1 })
  it.each([
    ['the list below the view top', -200, { first: 0, last: 3 }],
    ["the list's top at the view's", 0, { first: 0, last: 5 }],
    ['part-way, a row cut at either edge', 1050, { first: 9, last: 15 }],
    ['scrolled to its end', 9650, { first: 95, last: 100 }],
    ['scrolled past its end', 20000, { first: 100, last: 100 }],
  ])('%s', (_, viewTop, rows) => {
    expect(at(viewTop)).toEqual(rows)
  })
  it('draws an odd last item in a row of its own, and nothing of an empty list', () => {
    expect(at(9650, 199)).toEqual({ first: 95, last: 100 })
    expect(at(0, 0)).toEqual({ first: 0, last: 0 })
  })
})

describe('cool-down', () => {
  it.each([
    [undefined, 0, 0],
    [1000, 1000, coolDownMs],
    [1000, 1000 + 1, coolDownMs - 1],
    [1000, 1000 + coolDownMs, 0],
    [1000, 1000 + coolDownMs + 5, 0],
    // A clock set back never makes the wait longer than the cool-down itself.
    [1000, 0, coolDownMs],
  ])('failed at %s, now %s: %s ms left', (failedAt, now, left) => {
    expect(coolDownLeft(failedAt, now)).toBe(left)
  })

  it.each([
    [coolDownMs, '10 分 00 秒'],
    [541_000, '9 分 01 秒'],
    [60_000, '1 分 00 秒'],
    [59_001, '1 分 00 秒'],
    [59_000, '59 秒'],
    [1, '1 秒'],
  ])('%d ms read "%s"', (ms, text) => {
    expect(waitText(ms)).toBe(text)
  })

  it.each([
    [{ state: 'failed', error_code: 'ERR_VALIDATION_FAILED' }, true],
    [{ state: 'failed', error_code: null }, true],
    [{ state: 'failed', error_code: 'ERR_ORDER_CREATE' }, false],
    [{ state: 'failed', error_code: 'ERR_HTTP01_PRIVILEGE' }, false],
    [{ state: 'canceled', error_code: 'ERR_CANCELED' }, false],
    [null, false],
  ])('%o starts it: %s', (status, starts) => {
    expect(startsCoolDown(status)).toBe(starts)
  })
})
