// What lies over the pages, in Chromium with the bridge stand-in: toasts that let clicks through
// to the controls beneath them, the running-job banner in a strip of its own, and texts that
// must keep their lines.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { certificate, expectClean, openApp, servePageInBrowser, step, toast } from './harness.js'

const env = servePageInBrowser()

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
const centre = (box) => ({ x: box.x + box.width / 2, y: box.y + box.height / 2 })
const startJob = (app) =>
  app.store('job', 'start', { domain: 'a.example.com', alt_names: [], challenge_type: 'http01', provider_id: null, dns_manual: false, directory: 'staging', contact_email: '' })

// Whether the element found at the centre of `locator` is that element (or inside it).
const reachable = (locator) =>
  locator.evaluate((element) => {
    const box = element.getBoundingClientRect()
    const found = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2)
    return element.contains(found)
  })

// The controls of `locator` that a toast lies over, each reachable at its centre.
async function coveredControlsReachable(page, locator) {
  const toasts = await page.locator('[data-toast-type]').evaluateAll((items) => items.map((t) => t.getBoundingClientRect().toJSON()))
  let covered = 0
  for (const control of await locator.all()) {
    const box = await control.boundingBox()
    if (!toasts.some((t) => overlaps(t, box))) continue
    covered++
    assert.ok(await reachable(control), await control.innerText())
  }
  return covered
}

// The wizard following the renewal of a certificate, started from its card, on its progress page.
async function openRenewal(deferred = []) {
  const seven = certificate(3, 'seven.example.com', 'issued', 7)
  const app = await openApp(env.browser.context, env.origin, {
    hash: '#/wizard',
    answers: {
      list_certificates: { value: [seven] },
      renew_now: { value: 'renew-1' },
      get_job_status: { value: { job_id: 'renew-1', state: 'running', stage: 'InputValidated', percent: 2, message: '任务已创建', cert_id: 3, domain: 'seven.example.com' } },
    },
    deferred,
  })
  const { page } = app
  await page.locator('aside a', { hasText: '我的证书' }).click()
  const card = page.locator('[data-cert-id="3"]')
  await card.hover()
  await card.getByRole('button', { name: '立即续期' }).click()
  await step(page, 3)
  return app
}

describe('toasts', () => {
  it("let clicks through to the log page's header buttons and fade under the pointer", async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/logs', answers: { get_logs: { value: [{ time: '10:00:00', level: 'INFO', msg: 'started' }] } } })
    const { page } = app
    await page.getByTestId('log-line').waitFor()
    await page.getByRole('button', { name: '复制日志' }).click()
    await toast(page, 'success', '日志已复制，可直接粘贴反馈')
    const buttons = page.locator('header button')
    assert.ok((await coveredControlsReachable(page, buttons)) >= 2, 'the toast lies over the header buttons')

    // A real click at the centre of a covered button reaches the button.
    const auto = page.getByTestId('auto-refresh')
    const at = centre(await auto.boundingBox())
    await page.mouse.click(at.x, at.y)
    assert.equal(await auto.innerText(), '自动刷新：开')
    // The toast under the pointer all but vanishes, so that what it covers can be seen. The copy
    // is made again from the keyboard, which leaves the pointer where it is and gives the toast
    // its full time again: the steps above may take longer than that on a loaded machine.
    const opacity = () => page.locator('[data-toast-type="success"]').last().evaluate((t) => Number(getComputedStyle(t).opacity))
    // The first toast may have run out meanwhile and still be leaving: the newest one counts,
    // and the pointer moves only once the copy has answered and renewed or replaced it.
    const newestOpacity = (below) => {
      const t = [...document.querySelectorAll('[data-toast-type="success"]')].at(-1)
      const o = t ? Number(getComputedStyle(t).opacity) : null
      return o !== null && (below ? o < 0.2 : o === 1)
    }
    await page.getByRole('button', { name: '复制日志' }).focus()
    await page.keyboard.press('Enter')
    await app.waitForCall('copy_to_clipboard', 2)
    await toast(page, 'success', '日志已复制，可直接粘贴反馈')
    await page.mouse.move(at.x + 1, at.y)
    await page.waitForFunction(newestOpacity, true)
    await page.mouse.move(at.x, 400)
    await page.waitForFunction(newestOpacity, false)
    assert.equal(await opacity(), 1)
    await auto.click()
    await expectClean(app)
  })

  it('keep one toast for three tests of a provider, off its row\'s buttons\' clicks', async () => {
    const provider = { id: 5, kind: 'cloudflare', label: '我的 CF', config: {}, enabled: true, created_at: '2026-11-02 10:00:00' }
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/dns',
      answers: { list_providers: { value: [provider] }, test_provider: { value: { ok: false, message: 'Cloudflare 认证失败', zone: null } } },
    })
    const { page } = app
    const row = page.getByTestId('provider-item')
    for (let i = 0; i < 3; i++) {
      await row.getByRole('button', { name: '测试' }).click()
      await app.waitForCall('test_provider', i + 1)
      await toast(page, 'error', 'Cloudflare 认证失败')
    }
    assert.equal(await page.locator('[data-toast-type]').count(), 1)
    await coveredControlsReachable(page, row.getByRole('button'))
    for (const name of ['测试', '编辑', '删除']) assert.ok(await reachable(row.getByRole('button', { name })), name)
    await expectClean(app)
  })

  it('stack at most three, and take a click only on their own action', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/about' })
    const { page } = app
    await app.waitForListener('renewal://expiring')
    for (const count of [1, 2, 3, 4, 5]) await app.emit('renewal://expiring', { level: '7', count })
    // The two oldest slide out.
    await page.waitForFunction(() => document.querySelectorAll('[data-toast-type]').length === 3)
    const texts = await page.locator('[data-toast-type]').allInnerTexts()
    assert.deepEqual(texts.map((t) => t.split('\n')[0]), ['3 张证书将在 7 天内到期', '4 张证书将在 7 天内到期', '5 张证书将在 7 天内到期'])

    // The toast's body passes the click to the page; its "查看 ›" leads to the certificates.
    const item = page.locator('[data-toast-type]').first()
    const body = await item.locator('.toast-message').boundingBox()
    assert.equal(await page.evaluate(([x, y]) => document.elementFromPoint(x, y).closest('[data-toast-type]'), [body.x + 4, body.y + 4]), null)
    await item.getByRole('button', { name: '查看 ›' }).click()
    await page.waitForFunction(() => location.hash === '#/')
    await expectClean(app)
  })

  // 80 due certificates whose authority cannot be reached fail one after another at start-up.
  it('say many renewal failures in one toast, below the page\'s main action', async () => {
    const app = await openApp(env.browser.context, env.origin)
    const { page } = app
    const apply = page.getByTestId('apply-button')
    await apply.waitFor()
    await app.waitForListener('renewal://failed')
    await app.emit('renewal://failed', { domain: 'a.example.com', message: 'ERR_ACME_CONNECTION: 无法连接 ACME 服务', streak: 1 })
    await toast(page, 'error', '续期失败：a.example.com（无法连接 ACME 服务）')
    for (let n = 2; n <= 80; n++) await app.emit('renewal://failed', { domain: `c${n}.example.com`, message: 'ERR_ACME_CONNECTION: 无法连接 ACME 服务', streak: 1 })
    await toast(page, 'error', '80 张证书续期失败，最近一张：c80.example.com（无法连接 ACME 服务）')
    assert.equal(await page.locator('[data-toast-type]').count(), 1)
    const item = page.locator('[data-toast-type="error"]')
    assert.equal(overlaps(await item.boundingBox(), await apply.boundingBox()), false, 'the toast lies over 一键申请证书')
    // The button takes the click itself, not through a toast.
    assert.ok(await reachable(apply))
    await item.getByRole('button', { name: '查看 ›' }).click()
    await page.waitForFunction(() => location.hash === '#/logs')

    // Once that toast is gone, a new failure is counted afresh.
    await page.locator('[data-toast-type]').waitFor({ state: 'detached', timeout: 8000 })
    await app.emit('renewal://failed', { domain: 'z.example.com', message: 'ERR_ACME_CONNECTION: 无法连接 ACME 服务', streak: 1 })
    await toast(page, 'error', '续期失败：z.example.com（无法连接 ACME 服务）')
    await expectClean(app)
  })

  it("leave the progress page's percentage and the result page's expiry line to the pointer", async () => {
    const app = await openRenewal()
    const { page } = app
    await toast(page, 'info', '已开始为 seven.example.com 续期')
    assert.ok(await reachable(page.getByTestId('progress-percent')))
    await app.emit('acme://job-finished', { job_id: 'renew-1', ok: true, state: 'completed', cert_id: 3 })
    await step(page, 4)
    assert.ok(await reachable(page.getByTestId('result-line')))
    await expectClean(app)
  })
})

describe('the result page', () => {
  it('keeps its buttons in place while the usage guide comes', async () => {
    const app = await openRenewal(['get_usage_guide'])
    const { page } = app
    await app.emit('acme://job-finished', { job_id: 'renew-1', ok: true, state: 'completed', cert_id: 3 })
    await step(page, 4)
    const boxes = () => page.getByTestId('result-actions').getByRole('button').evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect().toJSON()))
    const before = await boxes()
    assert.equal(before.length, 2)
    const guide = Array.from({ length: 40 }, (_, i) => `ssl_certificate_line_${i} /data/certs/seven.example.com/fullchain.pem;`).join('\n')
    await app.settle('get_usage_guide', { value: guide })
    await page.getByTestId('result-guide').waitFor()
    assert.deepEqual(await boxes(), before)
    await expectClean(app)
  })
})

describe('the running-job banner', () => {
  it("stands in a strip of its own, over no page's title or buttons, with the toasts below it", async () => {
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/dns',
      answers: { start_issue: { value: 'job-1' }, list_providers: { value: [] }, get_logs: { value: [] } },
    })
    const { page } = app
    await startJob(app)
    const banner = page.getByTestId('running-job-banner')
    await banner.waitFor()
    for (const [label, locate] of [
      ['DNS 配置', () => page.getByRole('heading', { name: 'DNS 服务商配置' })],
      ['应用日志', () => page.getByTestId('auto-refresh')],
      ['应用日志', () => page.getByRole('heading', { name: '应用日志' })],
    ]) {
      await page.locator('aside a', { hasText: label }).click()
      const target = locate()
      await target.waitFor()
      assert.ok(!overlaps(await banner.boundingBox(), await target.boundingBox()), label)
      assert.ok(await reachable(target), label)
    }
    await page.getByRole('button', { name: '复制日志' }).click()
    await toast(page, 'success', '日志已复制')
    assert.ok(!overlaps(await banner.boundingBox(), await page.locator('[data-toast-type]').boundingBox()))
    assert.ok(await reachable(banner))
    await banner.click()
    await step(page, 3)
    await expectClean(app)
  })
})

describe('texts that keep their lines', () => {
  it('shows the Linux note on 设置 in its three lines', async () => {
    const note = '提示：Linux 下普通用户无法监听 80 端口，请执行一次授权（应用安装路径需替换为实际路径）：\nsudo setcap cap_net_bind_service=+ep <应用可执行文件路径>\n或在设置中将 HTTP 验证端口改为高位端口（如 8080）并配合反向代理。'
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/settings',
      answers: { get_platform_info: { value: { platform: 'linux', arch: 'x86_64', http01PrivilegeNote: note, certsDirTemplate: '' } } },
    })
    const shown = app.page.getByTestId('platform-note')
    await shown.waitFor()
    // The rendered text keeps the line breaks only where the note is drawn in lines.
    assert.deepEqual((await shown.innerText()).split('\n'), note.split('\n'))
    await expectClean(app)
  })

  it('keeps 检查更新 on one line beside a long failure text', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/about',
      answers: { check_update: { refuse: { code: 'ERR_UPDATE_CHECK', message: '检查更新失败', detail: 'Could not resolve host: releases.example.com; the resolver answered SERVFAIL twice' } } },
    })
    const { page } = app
    await page.getByTestId('about-update').waitFor()
    await page.getByTestId('check-update').click()
    await page.waitForFunction(() => document.querySelector('[data-testid="about-update"]')?.innerText.includes('SERVFAIL'))
    const lines = await page.getByTestId('check-update').evaluate((button) => {
      const range = document.createRange()
      range.selectNodeContents(button)
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size
    })
    assert.equal(lines, 1)
    await expectClean(app)
  })
})

// The controls of the page that cannot be brought into view and clicked at their centre: each is
// scrolled to, as a person scrolls to it, and must then lie inside the window and be what is
// found at its centre (a box whose label takes the click counts as reached), with no box that
// clips its overflow moved to show it.
const unreachableControls = (page, within = 'body') =>
  page.evaluate((root) => {
    const missed = []
    for (const control of document.querySelector(root).querySelectorAll('button, a[href], input, select, textarea')) {
      if (control.getClientRects().length === 0 || control.closest('[hidden]')) continue
      control.scrollIntoView({ block: 'center', inline: 'center' })
      const box = control.getBoundingClientRect()
      const x = box.x + box.width / 2
      const y = box.y + box.height / 2
      const found = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight ? document.elementFromPoint(x, y) : null
      let reached = found && (control.contains(found) || [...(control.labels ?? [])].some((label) => label.contains(found)))
      // scrollIntoView also moves boxes that clip what overflows them, which no person can scroll.
      for (let box = control.parentElement; box; box = box.parentElement) {
        const style = getComputedStyle(box)
        const fixedY = style.overflowY === 'hidden' || style.overflowY === 'clip'
        const fixedX = style.overflowX === 'hidden' || style.overflowX === 'clip'
        if ((fixedY && box.scrollTop !== 0) || (fixedX && box.scrollLeft !== 0)) reached = false
        if (fixedY) box.scrollTop = 0
        if (fixedX) box.scrollLeft = 0
      }
      if (!reached) missed.push(control.outerHTML.slice(0, 120))
    }
    return missed
  }, within)

describe('a screen lower than the window is meant for', () => {
  // The window fits the screen's work area, down to below the page's 860×600: GDK_SCALE=2 leaves
  // a 1920×1080 screen 960×540 of the page's pixels and a 1280×720 one 640×360; an 800×560
  // screen with a panel has less than its height.
  for (const [width, height] of [[960, 540], [800, 480], [640, 360]]) {
    it(`reaches every control of every page and dialog at ${width}×${height}`, async () => {
      const many = Array.from({ length: 12 }, (_, i) => certificate(i + 1, `host${i + 1}.example.com`, 'issued', 60 - i))
      const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: many } } })
      const { page } = app
      await page.setViewportSize({ width, height })
      for (const [label, ready] of [
        ['我的证书', 'cert-grid'],
        ['申请证书', 'wizard'],
        ['DNS 配置', null],
        ['设置', 'settings-form'],
        ['应用日志', null],
        ['关于', null],
      ]) {
        await page.locator('aside a', { hasText: label }).click()
        if (ready) await page.getByTestId(ready).waitFor()
        await page.waitForFunction((title) => document.title.includes(title), label)
        assert.deepEqual(await unreachableControls(page), [], label)
      }
      await page.locator('aside a', { hasText: '我的证书' }).click()
      await page.locator('[data-cert-id="1"]').click()
      await page.getByTestId('cert-detail').waitFor()
      assert.deepEqual(await unreachableControls(page, '[data-testid="cert-detail"]'), [], '证书详情')
      await page.keyboard.press('Escape')
      await page.locator('[data-cert-id="1"]').hover()
      await page.locator('[data-cert-id="1"]').getByRole('button', { name: '删除' }).click()
      await page.getByTestId('confirm-dialog').waitFor()
      assert.deepEqual(await unreachableControls(page, '[data-testid="confirm-dialog"]'), [], '删除确认')
      await expectClean(app)
    })
  }
})
