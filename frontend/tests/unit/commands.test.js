import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { AppError, callCommand, commandApi, isDesktopShell } from '../../src/api/commands.js'
import { listenEvent, onJobFinished, onJobProgress, onTxtNeeded, onCertsChanged, onRenewalFailed, onRenewalRenewed, onRenewalExpiring, onRenewalCheckDone, onUpdateProgress, onWindowShown } from '../../src/api/events.js'
import contract from '../../src/api/contract.json'
import { installFakeBridge, removeFakeBridge } from './fakeBridge.js'

let fake
beforeEach(() => {
  fake = installFakeBridge()
})
afterEach(removeFakeBridge)

// Every method with the arguments a caller gives and what reaches the bridge.
const methods = [
  ['getAppInfo', [], 'get_app_info', {}],
  ['getPlatformInfo', [], 'get_platform_info', {}],
  ['probePort80', [], 'probe_port80', {}],
  ['openPath', ['/tmp/x'], 'open_path', { path: '/tmp/x' }],
  ['openUrl', ['https://a.example'], 'open_url', { url: 'https://a.example' }],
  ['copyToClipboard', ['t'], 'copy_to_clipboard', { text: 't' }],
  ['getLogs', [], 'get_logs', { limit: 300 }],
  ['getLogs', [500], 'get_logs', { limit: 500 }],
  ['clearLogs', [], 'clear_logs', {}],
  ['frontendLog', ['error', 'm'], 'frontend_log', { level: 'error', msg: 'm' }],
  ['getSettings', [], 'get_settings', {}],
  ['setSetting', ['http01_port', '8080'], 'set_setting', { key: 'http01_port', value: '8080' }],
  ['setSettings', [{ auto_renew: true }], 'set_settings', { settings: { auto_renew: true } }],
  ['listCertificates', [], 'list_certificates', {}],
  ['getCertificate', [3], 'get_certificate', { id: 3 }],
  ['deleteCertificate', [3], 'delete_certificate', { id: 3 }],
  ['getUsageGuide', [3], 'get_usage_guide', { id: 3 }],
  ['exportDeployPackage', [3], 'export_deploy_package', { id: 3 }],
  ['renewNow', [3], 'renew_now', { id: 3 }],
  ['checkRenewals', [], 'check_renewals', { force: false }],
  ['checkRenewals', [true], 'check_renewals', { force: true }],
  ['iisStatus', [], 'iis_status', {}],
  ['iisDeployCert', [3, 'Default Web Site', 'a.example.com'], 'iis_deploy_cert', { certId: 3, siteName: 'Default Web Site', host: 'a.example.com' }],
  ['listProviders', [], 'list_providers', {}],
  ['saveProvider', [{ kind: 'cloudflare' }], 'save_provider', { cfg: { kind: 'cloudflare' } }],
  ['testProvider', [2], 'test_provider', { id: 2 }],
  ['deleteProvider', [2], 'delete_provider', { id: 2 }],
  ['startIssue', [{ domain: 'a.example.com' }], 'start_issue', { req: { domain: 'a.example.com' } }],
  ['cancelIssue', ['j'], 'cancel_issue', { jobId: 'j' }],
  ['getJobStatus', ['j'], 'get_job_status', { jobId: 'j' }],
  ['confirmTxt', ['j'], 'confirm_txt', { jobId: 'j' }],
  ['checkDuplicate', ['a.example.com'], 'check_duplicate', { domain: 'a.example.com', directory: null }],
  ['checkDuplicate', ['a.example.com', 'production'], 'check_duplicate', { domain: 'a.example.com', directory: 'production' }],
  ['checkUpdate', [], 'check_update', { force: false }],
  ['checkUpdate', [true], 'check_update', { force: true }],
  ['dismissUpdate', ['0.2.0'], 'dismiss_update', { version: '0.2.0' }],
  ['getDismissedUpdateVersion', [], 'get_dismissed_update_version', {}],
  ['downloadUpdate', [], 'download_update', {}],
  ['cancelUpdateDownload', [], 'cancel_update_download', {}],
  ['installUpdate', ['/tmp/setup.exe'], 'install_update', { path: '/tmp/setup.exe' }],
  ['openReleasePage', [], 'open_release_page', {}],
  ['exportBackupPackage', ['pw'], 'export_backup_package', { password: 'pw' }],
  ['importBackupPackage', ['pw', 'QUJD'], 'import_backup_package', { password: 'pw', data: 'QUJD' }],
]

describe('commandApi', () => {
  const commandNames = Object.keys(contract.commands)

  it("has one method for each command of the back end's table", async () => {
    expect(Object.keys(commandApi)).toHaveLength(commandNames.length)
    expect(new Set(methods.map((m) => m[0])).size).toBe(commandNames.length)
    for (const method of Object.values(commandApi)) await method()
    expect(fake.calls.map((c) => c.name).sort()).toEqual([...commandNames].sort())
  })

  // Every key the back end reads, none it does not; the keys a call may leave out are its optional ones.
  it.each(methods)("%s(%j) sends %s with the back end's keys", async (method, args, name) => {
    await commandApi[method](...args)
    const { args: keys, optional } = contract.commands[name]
    const sent = Object.keys(fake.calls[0].args)
    expect(sent.every((key) => keys.includes(key))).toBe(true)
    expect(keys.filter((key) => !optional.includes(key)).every((key) => sent.includes(key))).toBe(true)
  })

  it.each(methods)('%s(%j) sends %s with %j', async (method, args, name, sent) => {
    await commandApi[method](...args)
    expect(fake.calls).toEqual([{ name, args: sent }])
  })
})

describe('callCommand', () => {
  it('sees the bridge', () => {
    expect(isDesktopShell()).toBe(true)
  })

  it('gives null for a command that returns nothing', async () => {
    fake.answer('clear_logs', undefined)
    await expect(callCommand('clear_logs')).resolves.toBeNull()
  })

  it('resolves with the result', async () => {
    fake.answer('renew_now', 'job-7')
    await expect(commandApi.renewNow(1)).resolves.toBe('job-7')
  })

  it('turns a refusal object into an AppError keeping the raw value', async () => {
    const refusal = { code: 'ERR_COOL_DOWN', message: '冷却中' }
    fake.refuse('start_issue', refusal)
    const err = await commandApi.startIssue({}).catch((e) => e)
    expect(err).toBeInstanceOf(AppError)
    expect(err.code).toBe('ERR_COOL_DOWN')
    expect(err.raw).toBe(refusal)
  })

  it('turns a plain-text refusal into the fallback entry', async () => {
    fake.refuse('nope', 'unknown command nope')
    const err = await callCommand('nope').catch((e) => e)
    expect(err.info.title).toBe('操作失败')
    expect(err.info.message).toBe('发生了错误')
  })

  it('refuses every command when no shell is present', async () => {
    removeFakeBridge()
    expect(isDesktopShell()).toBe(false)
    const err = await commandApi.getAppInfo().catch((e) => e)
    expect(err).toBeInstanceOf(AppError)
  })
})

describe('listenEvent', () => {
  it('hands the payload to the handler and unlistens', async () => {
    const seen = []
    const sub = await listenEvent('certs://changed', (p) => seen.push(p))
    fake.emit('certs://changed', { n: 1 })
    await sub.unlisten()
    fake.emit('certs://changed', { n: 2 })
    expect(seen).toEqual([{ n: 1 }])
  })

  it('accepts a bridge whose listen answers at once', async () => {
    let stopped = 0
    fake.bridge.listen = () => () => {
      stopped++
    }
    const sub = await listenEvent('window://shown', () => {})
    await sub.unlisten()
    expect(stopped).toBe(1)
  })

  it('passes a failed subscription on', async () => {
    fake.bridge.listen = () => Promise.reject(new Error('no'))
    await expect(listenEvent('window://shown', () => {})).rejects.toThrow('no')
  })

  it.each([
    [onJobProgress, 'acme://job-progress'],
    [onJobFinished, 'acme://job-finished'],
    [onTxtNeeded, 'acme://txt-needed'],
    [onCertsChanged, 'certs://changed'],
    [onRenewalFailed, 'renewal://failed'],
    [onRenewalRenewed, 'renewal://renewed'],
    [onRenewalExpiring, 'renewal://expiring'],
    [onRenewalCheckDone, 'renewal://check-done'],
    [onUpdateProgress, 'update://progress'],
    [onWindowShown, 'window://shown'],
  ])('%o subscribes to %s', async (helper, name) => {
    await helper(() => {})
    expect(fake.listenerCount(name)).toBe(1)
  })

  it('has a helper for each event the back end sends', async () => {
    for (const helper of [onJobProgress, onJobFinished, onTxtNeeded, onCertsChanged, onRenewalFailed, onRenewalRenewed, onRenewalExpiring, onRenewalCheckDone, onUpdateProgress, onWindowShown]) await helper(() => {})
    expect(contract.events.every((name) => fake.listenerCount(name) === 1)).toBe(true)
  })
})
