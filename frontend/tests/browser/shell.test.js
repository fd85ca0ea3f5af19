import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { mkdirSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { appInfo, distDir, expectClean, openApp, servePageInBrowser } from './harness.js'

const product = 'Ombri 免费SSL证书管理工具'
const resultsDir = fileURLToPath(new URL('../../test-results/', import.meta.url))

const env = servePageInBrowser()

const toastTexts = (page) => page.locator('[data-toast-type]').allInnerTexts()

describe('built page', () => {
  it('lists every script with its hash in the policy, in case-insensitive name order', () => {
    const policy = readFileSync(join(distDir, 'csp.txt'), 'utf8').trim()
    assert.match(policy, /^default-src 'self'; connect-src 'self' [^;]+; img-src 'self' [^;]+ data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; script-src 'self'( 'sha256-[A-Za-z0-9+/]+=*')+$/)
    const scripts = readdirSync(join(distDir, 'assets'))
      .filter((f) => f.endsWith('.js'))
      .sort((a, b) => (a.toLowerCase() < b.toLowerCase() ? -1 : 1))
    const expected = scripts.map((f) => `'sha256-${createHash('sha256').update(readFileSync(join(distDir, 'assets', f))).digest('base64')}'`)
    assert.deepEqual(policy.split('script-src ')[1].split(' ').slice(1), expected)
  })

  it('holds the entry page, stylesheet, logo and one chunk per page', () => {
    const files = readdirSync(join(distDir, 'assets')).map((f) => f.replace(/-[A-Za-z0-9_-]{8}\./, '-<hash>.'))
    for (const name of ['index-<hash>.js', 'api-<hash>.js', 'index-<hash>.css', 'ombri-logo-<hash>.png', 'ConfirmDialog-<hash>.js', 'HomeView-<hash>.js', 'WizardView-<hash>.js', 'DnsView-<hash>.js', 'SettingsView-<hash>.js', 'LogsView-<hash>.js', 'AboutView-<hash>.js']) {
      assert.ok(files.includes(name), `${name} in ${files.join(', ')}`)
    }
    const html = readFileSync(join(distDir, 'index.html'), 'utf8')
    assert.match(html, /<html lang="zh-CN">/)
    assert.match(html, /<title>Kelvra 免费证书助手<\/title>/)
    assert.match(html, /<link rel="modulepreload" crossorigin href="\/assets\/api-[^"]+\.js">/)
    assert.doesNotMatch(html, /<script(?![^>]*\ssrc=)[^>]*>/, 'no inline script')
  })
})

describe('shell in Chromium', () => {
  it('enforces the policy: an inline script is refused', async () => {
    const app = await openApp(env.browser.context, env.origin)
    await app.page.evaluate(() => {
      const s = document.createElement('script')
      s.textContent = 'window.__inlineRan = true'
      document.body.append(s)
    })
    await app.page.waitForFunction(() => window.__test.violations.length > 0)
    assert.equal(await app.page.evaluate(() => window.__inlineRan), undefined)
    assert.match((await app.violations())[0], /^script-src-elem inline/)
    await app.page.close()
  })

  it('starts up with the application information, lists, settings and one update check', async () => {
    const app = await openApp(env.browser.context, env.origin)
    await app.waitForCall('check_update')
    const calls = await app.calls()
    const names = calls.map((c) => c.name)
    for (const name of ['get_app_info', 'get_platform_info', 'list_certificates', 'get_settings', 'get_dismissed_update_version']) {
      assert.ok(names.includes(name), name)
    }
    assert.ok(names.indexOf('get_dismissed_update_version') < names.indexOf('check_update'))
    assert.deepEqual(calls.find((c) => c.name === 'check_update').args, { force: false })
    assert.deepEqual(calls.find((c) => c.name === 'get_app_info').args, {})
    assert.equal(await app.page.locator('aside img[alt="Ombri"]').evaluate((img) => img.naturalWidth), 125)
    await expectClean(app)
  })

  it('titles every route and leaves an unknown one empty', async () => {
    const app = await openApp(env.browser.context, env.origin)
    const routes = [
      ['#/', '我的证书'],
      ['#/wizard', '申请证书'],
      ['#/dns', 'DNS 配置'],
      ['#/settings', '设置'],
      ['#/logs', '应用日志'],
      ['#/about', '关于'],
    ]
    for (const [hash, title] of routes) {
      await app.page.goto(`${env.origin}/${hash}`)
      await app.page.waitForFunction((t) => document.title === t, `${title} - ${product}`)
      const active = app.page.locator('aside nav a.nav-active')
      assert.equal((await active.innerText()).trim(), title)
    }
    await app.page.goto(`${env.origin}/#/nowhere`)
    await app.page.waitForFunction((t) => document.title === t, product)
    assert.ok(await app.page.locator('aside').isVisible())
    assert.equal(await app.page.locator('main').evaluate((m) => m.children.length), 0)
    await app.page.locator('aside a', { hasText: '应用日志' }).click()
    await app.page.waitForFunction(() => location.hash === '#/logs')
    await expectClean(app)
  })

  it('shows the renewal events as toasts that lead to their pages', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/about' })
    await app.waitForListener('renewal://check-done')
    await app.waitForCall('list_certificates', 1)

    await app.emit('renewal://expiring', { level: '7', count: 2, domains: ['a.example.com'] })
    // A toast takes clicks on its own action only; elsewhere they reach the page beneath.
    await app.page.locator('[data-toast-type="warn"]', { hasText: '2 张证书将在 7 天内到期' }).getByRole('button', { name: '查看 ›' }).click()
    await app.page.waitForFunction(() => location.hash === '#/')

    await app.emit('renewal://expiring', { level: 'expired', count: 3, domains: [] })
    await app.emit('renewal://failed', { domain: 'b.example.com', message: '验证失败', streak: 2 })
    await app.page.locator('[data-toast-type="error"]', { hasText: '续期失败：b.example.com（验证失败）' }).getByRole('button', { name: '查看 ›' }).click()
    await app.page.waitForFunction(() => location.hash === '#/logs')
    const before = await toastTexts(app.page)
    assert.ok(before.some((t) => t.includes('3 张证书已过期，请立即处理') && t.includes('查看 ›')), before.join(' | '))

    await app.emit('renewal://renewed', { domain: 'c.example.com', expires_at: '2027-03-01T08:00:00Z' })
    await app.emit('renewal://check-done', { summary: '检查完成：续期 1 张', triggered: 1, failed: 0, skipped: 0 })
    const texts = await toastTexts(app.page)
    assert.ok(texts.some((t) => t === '证书续期成功：c.example.com（新到期日 2027-03-01）'), texts.join(' | '))
    assert.ok(texts.some((t) => t === '检查完成：续期 1 张'), texts.join(' | '))
    // Each renewal event and each change refreshes the list, but for a renewal told renewed: its
    // job's end has the list read already (certs://changed).
    await app.emit('certs://changed', {})
    await app.waitForCall('list_certificates', 6)
    assert.equal((await app.calls('list_certificates')).length, 6)
    await expectClean(app)
  })

  it('follows a running job in the banner', async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { start_issue: { value: 'job-1' } } })
    const banner = app.page.getByTestId('running-job-banner')
    assert.equal(await banner.count(), 0)
    await app.store('job', 'start', { domain: 'a.example.com', alt_names: [], challenge_type: 'http01', provider_id: null, dns_manual: false, directory: 'staging', contact_email: '' })
    await banner.waitFor()
    assert.equal((await banner.innerText()).trim(), '正在为 a.example.com 申请证书（0%）· 点击查看进度')
    await app.waitForListener('acme://job-progress')
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'OrderCreated', percent: 24, message: '订单已创建' })
    await app.emit('acme://job-progress', { job_id: 'job-9', stage: 'Validated', percent: 76, message: '' })
    await app.page.waitForFunction(() => document.querySelector('[data-testid="running-job-banner"]')?.innerText.includes('（24%）'))
    await banner.click()
    await app.page.waitForFunction(() => location.hash === '#/wizard')
    await banner.waitFor({ state: 'detached' })
    await app.page.goto(`${env.origin}/#/`)
    await banner.waitFor()
    await app.emit('acme://job-finished', { job_id: 'job-1', ok: true, state: 'completed', cert_id: 5 })
    await banner.waitFor({ state: 'detached' })
    await expectClean(app)
  })

  it('takes the update prompt through its phases', async () => {
    const info = {
      available: true, currentVersion: '0.1.11', latestVersion: '0.2.0', tagName: 'v0.2.0', notes: '修复若干问题\n新增功能', publishedAt: null,
      asset: { name: 'Ombri-0.2.0-setup.exe', url: 'https://a.example/x', size: 5242880, sha256: null },
      releasePage: 'https://github.com/brevanto/ombri/releases/tag/v0.2.0', source: 'github',
    }
    const app = await openApp(env.browser.context, env.origin, { answers: { check_update: { value: info } }, deferred: ['download_update', 'install_update'] })
    const { page } = app
    const heading = page.getByTestId('update-heading')
    const veil = page.getByTestId('update-veil')
    const phase = (p) => page.waitForFunction((x) => document.querySelector('[data-testid="update-prompt"]')?.dataset.phase === x, p)

    await phase('available')
    assert.equal(await heading.innerText(), '发现新版本 v0.2.0')
    assert.equal(await page.getByTestId('update-subline').innerText(), '当前版本 v0.1.11 · GitHub Releases')
    assert.equal(await page.getByTestId('update-asset').innerText(), '安装包：Ombri-0.2.0-setup.exe（5.0 MB）')
    assert.equal(await page.getByTestId('update-notes').innerText(), '修复若干问题\n新增功能')
    await page.getByText('前往 GitHub 查看').click()
    await app.waitForCall('open_url')
    assert.deepEqual((await app.calls('open_url'))[0].args, { url: info.releasePage })

    await page.getByRole('button', { name: '立即更新' }).click()
    await phase('downloading')
    assert.equal(await heading.innerText(), '正在下载更新…')
    assert.equal(await page.getByTestId('update-received').innerText(), '0 KB / 5.0 MB')
    assert.equal(await page.getByTestId('update-bar').evaluate((e) => e.style.width), '8%')
    await veil.click({ position: { x: 5, y: 5 } })
    await app.emit('update://progress', { received: 2621440, total: 5242880 })
    await page.waitForFunction(() => document.querySelector('[data-testid="update-received"]')?.innerText === '2.5 MB / 5.0 MB（50%）')
    assert.equal(await page.getByTestId('update-bar').evaluate((e) => e.style.width), '50%')
    await page.getByText('取消', { exact: true }).click()
    await app.waitForCall('cancel_update_download')
    await app.settle('download_update', { refuse: { code: 'ERR_CANCELED', message: '已取消下载' } })
    await phase('available')
    assert.equal(await page.getByTestId('update-error').count(), 0)

    await page.getByRole('button', { name: '立即更新' }).click()
    await app.settle('download_update', { value: '/tmp/Ombri-0.2.0-setup.exe' })
    await phase('downloaded')
    assert.equal(await heading.innerText(), '安装包已就绪')
    assert.equal(await page.getByTestId('update-ready').innerText(), '新版本 v0.2.0 的安装包已下载完成（5.0 MB）。 点击「安装并重启」将退出当前应用并启动安装程序。')

    await page.getByRole('button', { name: '安装并重启' }).click()
    await phase('installing')
    assert.equal(await heading.innerText(), '正在启动安装程序…')
    await veil.click({ position: { x: 5, y: 5 } })
    await app.settle('install_update', { refuse: { code: 'ERR_INTERNAL', message: '安装包不存在' } })
    await phase('downloaded')
    assert.equal(await page.getByTestId('update-error').innerText(), '内部错误: 发生了未预期的错误（安装包不存在）（请查看日志并反馈）')
    assert.deepEqual((await app.calls('install_update'))[0].args, { path: '/tmp/Ombri-0.2.0-setup.exe' })

    await page.getByRole('button', { name: '暂不安装' }).click()
    await page.getByTestId('update-prompt').waitFor({ state: 'detached' })
    await expectClean(app)
  })

  it('dismisses an update with 稍后提醒 and closes on the veil', async () => {
    const info = { available: true, currentVersion: '', latestVersion: '0.3.0', asset: null, releasePage: 'https://a.example/r', source: 'domestic' }
    const app = await openApp(env.browser.context, env.origin, { answers: { check_update: { value: info } } })
    const { page } = app
    await page.getByTestId('update-prompt').waitFor()
    assert.equal(await page.getByTestId('update-subline').innerText(), '当前版本 v— · 国内更新源')
    assert.ok(await page.getByText('当前平台暂未提供自动更新安装包，请前往 GitHub Releases 手动下载。').isVisible())
    // Only what can work there: the release page, not a download that must fail.
    const buttons = await page.getByTestId('update-prompt').getByRole('button').allInnerTexts()
    assert.deepEqual(buttons.filter((t) => t !== ''), ['稍后提醒', '前往 GitHub 查看'])
    await page.getByRole('button', { name: '前往 GitHub 查看' }).click()
    await app.waitForCall('open_url')
    assert.deepEqual((await app.calls('open_url'))[0].args, { url: info.releasePage })
    assert.equal((await app.calls('download_update')).length, 0)
    await page.getByRole('button', { name: '稍后提醒' }).click()
    await page.getByTestId('update-prompt').waitFor({ state: 'detached' })
    await app.waitForCall('dismiss_update')
    assert.deepEqual((await app.calls('dismiss_update'))[0].args, { version: '0.3.0' })

    await app.store('update', 'check', true)
    await page.getByTestId('update-prompt').waitFor()
    await page.getByTestId('update-veil').click({ position: { x: 5, y: 5 } })
    await page.getByTestId('update-prompt').waitFor({ state: 'detached' })
    await expectClean(app)
  })

  it('after an autostart checks for updates only once the window is seen', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      answers: { get_app_info: { value: { ...appInfo, launchedByAutostart: true } } },
    })
    await app.waitForListener('window://shown')
    await app.waitForCall('get_dismissed_update_version')
    assert.equal((await app.calls('check_update')).length, 0)
    await app.emit('window://shown', {})
    await app.waitForCall('check_update')
    await app.page.evaluate(() => window.dispatchEvent(new Event('focus')))
    await app.emit('window://shown', {})
    await app.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())))
    assert.equal((await app.calls('check_update')).length, 1)
    assert.equal(await app.page.evaluate(() => window.__test.listenerCount('window://shown')), 0)
    await expectClean(app)
  })

  it('sends unhandled promise failures to the back-end log', async () => {
    const app = await openApp(env.browser.context, env.origin)
    await app.page.evaluate(() => {
      setTimeout(() => Promise.reject(new Error('boom')), 0)
    })
    await app.page.waitForFunction(() => window.__test.calls.some((c) => c.name === 'frontend_log'))
    assert.deepEqual((await app.calls('frontend_log'))[0].args, { level: 'error', msg: '[promise] boom' })
    assert.deepEqual(await app.violations(), [])
    await app.page.close()
  })

  it('asks with the shared confirmation dialog (the certificate page holds one)', async () => {
    const app = await openApp(env.browser.context, env.origin)
    const { page } = app
    await page.locator('main section').waitFor()
    // The dialog's `ask` is reached through the component tree, as a page holding it would call it.
    const ask = () =>
      page.evaluate(() => {
        const find = (vnode) => {
          if (!vnode) return null
          if (vnode.component) {
            if (vnode.component.type.__name === 'ConfirmDialog') return vnode.component
            return find(vnode.component.subTree)
          }
          for (const child of Array.isArray(vnode.children) ? vnode.children : []) {
            const hit = find(child)
            if (hit) return hit
          }
          return null
        }
        const dialog = find(document.querySelector('#app')._vnode)
        window.__answer = undefined
        dialog.exposed.ask().then((v) => {
          window.__answer = v
        })
      })
    const answer = () => page.waitForFunction(() => window.__answer !== undefined).then(() => page.evaluate(() => window.__answer))
    const dialog = page.getByTestId('confirm-dialog')
    for (const [action, expected] of [
      [() => dialog.getByRole('button', { name: '删除' }).click(), true],
      [() => dialog.getByRole('button', { name: '取消' }).click(), false],
      [() => dialog.click({ position: { x: 5, y: 5 } }), false],
    ]) {
      await ask()
      await dialog.waitFor()
      await action()
      assert.equal(await answer(), expected)
      await dialog.waitFor({ state: 'detached' })
    }
    await expectClean(app)
  })

  it('renders the home page', async () => {
    const app = await openApp(env.browser.context, env.origin)
    await app.waitForCall('check_update')
    await app.emit('renewal://renewed', { domain: 'shop.example.com', expires_at: '2027-03-01T08:00:00Z' })
    await app.page.locator('[data-toast-type]').waitFor()
    await app.page.waitForFunction(() => document.getAnimations().length === 0)
    mkdirSync(resultsDir, { recursive: true })
    await app.page.screenshot({ path: join(resultsDir, 'home.png') })
    await expectClean(app)
  })
})
