// Sequences a person meets across the pages, in Chromium with the bridge stand-in: a job that
// ends while the wizard is closed, renewals beside the wizard's own job, double clicks, boxes
// that outlive what they describe, and controls that other things cover or push away.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { certificate, chooseBackupFile, defaultAnswers, expectClean, openApp, servePageInBrowser, step, takeClock, toast, waitOutCoolDown, withPausedClock } from './harness.js'

const env = servePageInBrowser()

const seven = certificate(3, 'seven.example.com', 'issued', 7)
const renewalStatus = (jobId, percent = 2) => ({ job_id: jobId, state: 'running', stage: 'InputValidated', percent, message: '任务已创建', cert_id: 3, domain: 'seven.example.com' })
const nav = (page, label) => page.locator('aside a', { hasText: label }).click()
const marked = (page) => page.locator('aside nav a.nav-active').allInnerTexts()
// Records which side bar links are drawn marked at the moment the wizard enters the main area.
const markedWhenWizardShows = (page) =>
  page.evaluate(() => {
    const observer = new MutationObserver(() => {
      if (!document.querySelector('[data-testid="wizard"]')) return
      const drawnMarked = (a) => getComputedStyle(a).backgroundColor === 'rgb(240, 250, 253)'
      window.__marksWhenShown = [...document.querySelectorAll('aside nav a')].filter(drawnMarked).map((a) => a.innerText.trim())
      observer.disconnect()
    })
    observer.observe(document.querySelector('main'), { childList: true, subtree: true })
  })
const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height
// To the certificates page, with the wizard gone before the test goes on.
async function leaveWizard(page) {
  await nav(page, '我的证书')
  await page.getByTestId('wizard').waitFor({ state: 'detached' })
}
// The step bar's pills as read: mark or number, then label.
const stepLabels = async (page) => (await page.locator('[data-testid="progress-steps"] li:not([aria-hidden])').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim())
const noLongerDeferred = (app, name) => app.page.evaluate((n) => window.__test.deferred.delete(n), name)

// Through the wizard's first three steps to a started job: HTTP validation, or manual DNS.
async function startJob(app, domain, { manual = false } = {}) {
  const { page } = app
  await step(page, 0)
  await page.getByTestId('domain-input').fill(domain)
  await page.getByRole('button', { name: '下一步' }).click()
  await step(page, 1)
  if (manual) await page.getByTestId('dns-manual').check()
  else await page.getByTestId('card-http01').click()
  await page.getByRole('button', { name: '下一步' }).click()
  await step(page, 2)
  await page.getByTestId('email-input').fill('ops@example.com')
  await page.getByRole('button', { name: '开始申请' }).click()
  await step(page, 3)
  await app.waitForCall('start_issue')
  await app.waitForListener('acme://job-finished')
}

async function renewFromCard(app, id) {
  const card = app.page.locator(`[data-cert-id="${id}"]`)
  await card.waitFor()
  await card.hover()
  await card.getByRole('button', { name: '立即续期' }).click()
  await step(app.page, 3)
}

describe('the wizard beside other jobs', () => {
  for (const ending of [
    {
      name: 'completed',
      own: { ok: true, state: 'completed', cert_id: 12 },
      other: { ok: false, state: 'failed', error_code: 'ERR_DNS_PROVIDER_AUTH' },
      check: async (page) => {
        await step(page, 4)
        assert.equal(await page.getByTestId('result-heading').innerText(), '证书申请成功！')
        assert.equal(await page.getByTestId('result-line').innerText(), 'shop.example.com · 有效期至 2027-03-01')
      },
    },
    {
      name: 'failed',
      own: { ok: false, state: 'failed', error_code: 'ERR_VALIDATION_FAILED', error_detail: 'refused' },
      other: { ok: true, state: 'completed', cert_id: 40 },
      check: async (page) => {
        await page.getByTestId('failure-box').waitFor()
        assert.equal(await page.getByTestId('failure-title').innerText(), '域名所有权验证失败')
        assert.equal(await page.getByTestId('progress-text').innerText(), '申请失败')
        // Heard while the page was closed: the retry waits out the back end's cool-down.
        assert.equal(await page.getByRole('button', { name: '重新申请' }).isDisabled(), true)
        assert.match(await page.getByTestId('retry-wait').innerText(), /^同一域名刚刚申请失败，(10 分 00|9 分 5\d) 秒后可重新申请$/)
        assert.equal(await page.getByRole('button', { name: '取消申请' }).count(), 0)
      },
    },
  ]) {
    it(`shows its own ${ending.name} job when a renewal ended after it while the page was closed`, async () => {
      const app = await openApp(env.browser.context, env.origin, {
        hash: '#/wizard',
        answers: {
          start_issue: { value: 'job-1' },
          list_certificates: { value: [certificate(40, 'seven.example.com', 'issued', 89), certificate(12, 'shop.example.com', 'issued', 89)] },
        },
      })
      const { page } = app
      await startJob(app, 'shop.example.com')
      await leaveWizard(page)
      await app.emit('acme://job-finished', { job_id: 'job-1', ...ending.own })
      await app.emit('acme://job-finished', { job_id: 'renewal-7', ...ending.other })
      await nav(page, '申请证书')
      await ending.check(page)
      await expectClean(app)
    })
  }

  for (const ending of [
    {
      name: 'renewed',
      end: (id) => ({ ok: true, state: 'completed', cert_id: id }),
      check: async (page, cert) => {
        await step(page, 4)
        assert.equal(await page.getByTestId('result-heading').innerText(), '证书续期成功！')
        assert.equal(await page.getByTestId('result-line').innerText(), `${cert.domain} · 有效期至 2027-06-01`)
      },
    },
    {
      name: 'failed',
      end: () => ({ ok: false, state: 'failed', error_code: 'ERR_DNS_PROVIDER_AUTH' }),
      check: async (page) => {
        await page.getByTestId('failure-box').waitFor()
        assert.equal(await page.getByTestId('progress-heading').innerText(), '续期失败')
        assert.equal(await page.getByTestId('failure-title').innerText(), 'DNS 服务商认证失败')
        assert.match(await page.getByTestId('retry-wait').innerText(), /后可重新续期$/)
        assert.match(await page.getByTestId('failure-suggestion').innerText(), /（(10 分 00|9 分 5\d) 秒后可重新续期）$/)
        assert.deepEqual(await stepLabels(page), ['✓ 域名', '✓ 验证方式', '✓ 确认信息', '4 续期失败'])
      },
    },
  ]) {
    it(`shows a renewal that ended before the wizard came up where it ended: ${ending.name}, each time its own`, async () => {
      const certs = [seven, certificate(4, 'four.example.com', 'issued', 5)]
      const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: certs } } })
      const { page } = app
      await page.getByTestId('cert-grid').waitFor()
      // The page reads the list again a second after a renewal starts, unless the job has ended
      // by then. The clock stands still until the end has been heard, however slowly the steps
      // run; only then does that second pass, and the read must not come.
      await withPausedClock(page, new Date('2026-12-15T08:00:00'), async () => {
        for (const [n, cert] of certs.entries()) {
          const jobId = `renew-${n + 1}`
          await app.answer('renew_now', { value: jobId })
          await app.answer('get_job_status', { value: { ...renewalStatus(jobId), cert_id: cert.id, domain: cert.domain } })
          // The wizard comes up only once the settings have answered: the renewal ends before.
          await page.evaluate(() => window.__test.deferred.add('get_settings'))
          const card = page.locator(`[data-cert-id="${cert.id}"]`)
          await card.hover()
          await card.getByRole('button', { name: '立即续期' }).click()
          await page.waitForFunction((id) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia.state.value.job.activeJobId === id, jobId)
          const reads = (await app.calls('list_certificates')).length
          await app.answer('list_certificates', { value: certs.map((c) => (c.id === cert.id ? { ...c, days_remaining: 89, expires_at: '2027-06-01T00:00:00Z' } : c)) })
          // As the back end ends a job: its end, then the change of the list.
          await app.emit('acme://job-finished', { job_id: jobId, ...ending.end(cert.id) })
          await app.emit('certs://changed', null)
          await noLongerDeferred(app, 'get_settings')
          await app.settle('get_settings', { value: defaultAnswers().get_settings.value })
          await ending.check(page, cert)
          await page.clock.runFor(1000)
          // The end's own read of the list is the one the result comes from.
          assert.equal((await app.calls('list_certificates')).length, reads + 1)
          await leaveWizard(page)
        }
      })
      await expectClean(app)
    })
  }

  for (const lost of [
    {
      name: 'the job ended',
      answer: { job_id: 'job-1', state: 'failed', stage: 'Validating', percent: 50, message: '验证失败', error_code: 'ERR_VALIDATION_FAILED', domain: 'shop.example.com' },
      check: async (page) => {
        await page.getByTestId('failure-box').waitFor()
        assert.equal(await page.getByTestId('progress-text').innerText(), '申请失败')
      },
    },
    {
      name: 'the job is gone',
      answer: null,
      check: async (page) => {
        await step(page, 0)
        assert.equal(await page.getByTestId('domain-input').inputValue(), 'shop.example.com')
      },
    },
  ]) {
    it(`asks the back end for its job when the page missed the end, and shows it or starts afresh: ${lost.name}`, async () => {
      const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { start_issue: { value: 'job-1' } } })
      const { page } = app
      await startJob(app, 'shop.example.com')
      await leaveWizard(page)
      // The job store lets go of the job without hearing its end.
      await app.store('job', 'reset')
      await app.answer('get_job_status', { value: lost.answer })
      await nav(page, '申请证书')
      await lost.check(page)
      assert.deepEqual((await app.calls('get_job_status')).map((c) => c.args), [{ jobId: 'job-1' }])
      await expectClean(app)
    })
  }

  it('follows a renewal as one, and retries it by renewing the same certificate', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/wizard',
      answers: { list_certificates: { value: [seven] }, renew_now: { value: 'renew-1' }, get_job_status: { value: renewalStatus('renew-1') } },
    })
    const { page } = app
    // Answers typed on the wizard's first step, never confirmed.
    await page.getByTestId('domain-input').fill('unrelated.example.com')
    await nav(page, '我的证书')
    await page.getByTestId('cert-grid').waitFor()
    await markedWhenWizardShows(page)
    await renewFromCard(app, 3)
    assert.equal(await page.getByTestId('progress-heading').innerText(), '正在为 seven.example.com 续期')
    assert.deepEqual(await marked(page), ['申请证书'])
    // Drawn as marked in the same frame as the page, not after a fade.
    assert.deepEqual(await page.evaluate(() => window.__marksWhenShown), ['申请证书'])
    assert.equal(await page.getByRole('button', { name: '取消续期' }).count(), 1)

    await app.waitForListener('acme://job-finished')
    await takeClock(page)
    await app.emit('acme://job-finished', { job_id: 'renew-1', ok: false, state: 'failed', error_code: 'ERR_DNS_PROVIDER_AUTH' })
    await page.getByTestId('failure-box').waitFor()
    assert.equal(await page.getByTestId('progress-text').innerText(), '续期失败')
    await waitOutCoolDown(page, '重新续期')
    await app.answer('renew_now', { value: 'renew-2' })
    await app.answer('get_job_status', { value: renewalStatus('renew-2') })
    await page.getByRole('button', { name: '重新续期' }).click()
    await app.waitForCall('renew_now', 2)
    assert.deepEqual((await app.calls('renew_now'))[1].args, { id: 3 })
    assert.equal((await app.calls('start_issue')).length, 0)
    await page.getByTestId('failure-box').waitFor({ state: 'detached' })

    await app.answer('list_certificates', { value: [certificate(3, 'seven.example.com', 'issued', 89, { expires_at: '2027-06-01T00:00:00Z' })] })
    await app.emit('acme://job-finished', { job_id: 'renew-2', ok: true, state: 'completed', cert_id: 3 })
    await step(page, 4)
    assert.equal(await page.getByTestId('result-heading').innerText(), '证书续期成功！')
    assert.equal(await page.getByTestId('result-line').innerText(), 'seven.example.com · 有效期至 2027-06-01')
    assert.equal((await app.calls('start_issue')).length, 0)
    await expectClean(app)
  })

  it("a failed renewal goes back to the certificates, not to the wizard's own confirmation", async () => {
    const app = await openApp(env.browser.context, env.origin, {
      answers: { list_certificates: { value: [seven] }, renew_now: { value: 'renew-1' }, get_job_status: { value: renewalStatus('renew-1') } },
    })
    const { page } = app
    await renewFromCard(app, 3)
    await app.waitForListener('acme://job-finished')
    await app.emit('acme://job-finished', { job_id: 'renew-1', ok: false, state: 'canceled', error_code: 'ERR_CANCELED' })
    assert.equal(await page.getByTestId('canceled-note').innerText(), '续期任务已取消。')
    assert.deepEqual(await stepLabels(page), ['✓ 域名', '✓ 验证方式', '✓ 确认信息', '4 任务已取消'])
    await page.getByRole('button', { name: '返回证书列表' }).click()
    await page.waitForFunction(() => location.hash === '#/')
    await nav(page, '申请证书')
    await step(page, 0)
    await expectClean(app)
  })

  it("a renewal followed after a manual-DNS job shows none of that job's records or progress", async () => {
    const records = [{ domain: 'manual.example.com', recordName: '_acme-challenge.manual.example.com', value: 'value-one' }]
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/wizard',
      answers: { start_issue: { value: 'job-1' }, list_certificates: { value: [seven] }, renew_now: { value: 'renew-1' }, get_job_status: { value: renewalStatus('renew-1') } },
    })
    const { page } = app
    await startJob(app, 'manual.example.com', { manual: true })
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'ChallengePrepared', percent: 38, message: '等待手动添加 TXT 记录' })
    await app.emit('acme://txt-needed', { jobId: 'job-1', records })
    await page.getByTestId('txt-panel').waitFor()

    await nav(page, '我的证书')
    await renewFromCard(app, 3)
    assert.equal(await page.getByTestId('progress-percent').innerText(), '2%')
    assert.equal(await page.getByTestId('txt-panel').count(), 0)
    await nav(page, '应用日志')
    assert.equal(await page.getByTestId('running-job-banner').innerText(), '正在为 seven.example.com 续期（2%）· 点击查看进度')
    assert.equal((await app.calls('confirm_txt')).length, 0)
    await expectClean(app)
  })

  it('shows the latest progress and TXT records of its running job when opened again', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { start_issue: { value: 'job-1' } } })
    const { page } = app
    await startJob(app, 'manual.example.com', { manual: true })
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'OrderCreated', percent: 24, message: '订单已创建' })
    await leaveWizard(page)
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'ChallengePrepared', percent: 38, message: '等待手动添加 TXT 记录' })
    await app.emit('acme://txt-needed', { jobId: 'job-1', records: [{ domain: 'manual.example.com', recordName: '_acme-challenge.manual.example.com', value: 'value-one' }] })
    const banner = page.getByTestId('running-job-banner')
    await page.waitForFunction(() => document.querySelector('[data-testid="running-job-banner"]')?.innerText.includes('（38%）'))
    assert.equal(await banner.innerText(), '正在为 manual.example.com 申请证书（38%）· 点击查看进度')
    await banner.click()
    await step(page, 3)
    assert.equal(await page.getByTestId('progress-text').innerText(), '等待手动添加 TXT 记录')
    assert.equal(await page.getByTestId('progress-percent').innerText(), '38%')
    assert.deepEqual(await page.getByTestId('txt-value').allInnerTexts(), ['value-one'])

    // A refused confirmation keeps the records and the button.
    await app.answer('confirm_txt', { refuse: { code: 'ERR_INTERNAL', message: 'no such job' } })
    await page.getByRole('button', { name: '我已添加，继续验证' }).click()
    await toast(page, 'error', '内部错误: 发生了未预期的错误（no such job）（请查看日志并反馈）')
    assert.equal(await page.getByTestId('txt-panel').count(), 1)
    await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.innerText === '我已添加，继续验证' && !b.disabled))
    await app.answer('confirm_txt', { value: null })
    await page.getByRole('button', { name: '我已添加，继续验证' }).click()
    // Confirmed, the records stay on screen while the job waits for them, with the time left.
    await page.locator('[data-testid="txt-panel"][data-phase="awaited"]').waitFor()
    assert.deepEqual((await app.calls('confirm_txt')).map((c) => c.args), [{ jobId: 'job-1' }, { jobId: 'job-1' }])
    assert.equal(await page.getByTestId('txt-title').innerText(), '正在等待以下 TXT 记录生效（共 1 条）')
    assert.deepEqual(await page.getByTestId('txt-value').allInnerTexts(), ['value-one'])
    assert.equal(await page.getByRole('button', { name: '我已添加，继续验证' }).count(), 0)
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'ValidationInProgress', percent: 44, message: '等待 DNS 记录生效…', wait_seconds: 120 })
    await page.getByTestId('wait-left').waitFor()
    assert.match(await page.getByTestId('wait-left').innerText(), /^最多还需等待 (2 分 00|1 分 5\d) 秒$/)
    await page.waitForFunction(() => /^最多还需等待 1 分 5\d 秒$/.test(document.querySelector('[data-testid="wait-left"]')?.innerText ?? ''))
    // A report without a limit ends the count.
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'ValidationInProgress', percent: 46, message: '等待 Let’s Encrypt 验证 manual.example.com…' })
    await page.getByTestId('wait-left').waitFor({ state: 'detached' })
    assert.equal(await page.getByTestId('txt-panel').count(), 1)

    // The time-out's advice asks to check the value: it is still there to check.
    await app.emit('acme://job-finished', { job_id: 'job-1', ok: false, state: 'failed', cert_id: null, error_code: 'ERR_DNS_PROPAGATION_TIMEOUT', error_detail: null })
    await page.getByTestId('failure-box').waitFor()
    assert.equal(await page.getByTestId('txt-title').innerText(), '本次验证所用的 TXT 记录（共 1 条）')
    assert.deepEqual(await page.getByTestId('txt-value').allInnerTexts(), ['value-one'])
    assert.equal(await page.getByTestId('wait-left').count(), 0)
    // Sent again (a time-out starts no cool-down), the new job starts without them.
    await app.answer('start_issue', { value: 'job-2' })
    await page.getByRole('button', { name: '重新申请' }).click()
    await page.getByTestId('failure-box').waitFor({ state: 'detached' })
    assert.equal(await page.getByTestId('txt-panel').count(), 0)
    await expectClean(app)
  })

  it('asks again for the new records of an order the job made again after the first were confirmed', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { start_issue: { value: 'job-1' }, confirm_txt: { value: null } } })
    const { page } = app
    await startJob(app, 'manual.example.com', { manual: true })
    const record = (value) => ({ domain: 'manual.example.com', recordName: '_acme-challenge.manual.example.com', value, zone: 'example.com', hostRecord: '_acme-challenge.manual' })
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'ChallengeServed', percent: 42, message: '请添加 1 条 TXT 记录' })
    await app.emit('acme://txt-needed', { jobId: 'job-1', records: [record('value-one')] })
    await page.getByRole('button', { name: '我已添加，继续验证' }).click()
    await page.locator('[data-testid="txt-panel"][data-phase="awaited"]').waitFor()
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'ValidationInProgress', percent: 46, message: '等待 Let’s Encrypt 验证 manual.example.com…' })

    // The order is made again, with records of new values.
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'ChallengeServed', percent: 46, message: '请添加 1 条 TXT 记录' })
    await app.emit('acme://txt-needed', { jobId: 'job-1', records: [record('value-two')] })
    await page.locator('[data-testid="txt-panel"][data-phase="add"]').waitFor()
    assert.equal(await page.getByTestId('txt-title').innerText(), '请在 DNS 控制台添加以下 TXT 记录（共 1 条）')
    assert.deepEqual(await page.getByTestId('txt-value').allInnerTexts(), ['value-two'])
    assert.equal((await app.calls('confirm_txt')).length, 1)
    await page.getByRole('button', { name: '我已添加，继续验证' }).click()
    await page.locator('[data-testid="txt-panel"][data-phase="awaited"]').waitFor()
    assert.deepEqual((await app.calls('confirm_txt')).map((c) => c.args), [{ jobId: 'job-1' }, { jobId: 'job-1' }])
    assert.deepEqual(await page.getByTestId('txt-value').allInnerTexts(), ['value-two'])
    await expectClean(app)
  })

  it('keeps "下一步" where it is while the duplicate check of a left field runs', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', deferred: ['check_duplicate'] })
    const { page } = app
    await page.getByTestId('domain-input').fill('shop.example.com')
    const next = page.getByRole('button', { name: '下一步' })
    const before = await next.boundingBox()
    await page.mouse.move(before.x + before.width / 2, before.y + before.height / 2)
    await page.mouse.down()
    await page.getByTestId('duplicate-checking').waitFor()
    assert.deepEqual(await next.boundingBox(), before)
    await page.mouse.up()
    await step(page, 1)
    await app.settle('check_duplicate', { value: { duplicate: false, certId: null } })
    await expectClean(app)
  })
})

describe('double clicks', () => {
  it('saves a new provider once, and after a good save keeps its id when the list cannot be read', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/dns', answers: { list_providers: { value: [] } }, deferred: ['save_provider'] })
    const { page } = app
    await page.getByTestId('provider-list').waitFor()
    await page.locator('[data-add-kind="cloudflare"]').click()
    const form = page.getByTestId('provider-form')
    await form.locator('[data-field="api_token"]').fill('tok')
    await app.answer('list_providers', { refuse: { code: 'ERR_DB', message: 'locked' } })
    await form.getByTestId('save-provider').dblclick()
    await app.settle('save_provider', { value: 9 })
    await toast(page, 'error', '数据存储错误')
    assert.equal((await app.calls('save_provider')).length, 1)
    assert.equal(await form.locator('h2').innerText(), '编辑 Cloudflare')

    await noLongerDeferred(app, 'save_provider')
    await app.answer('save_provider', { value: 9 })
    await app.answer('list_providers', { value: [{ id: 9, kind: 'cloudflare', label: 'Cloudflare', config: {}, enabled: true, created_at: '2026-12-15 20:00:00' }] })
    await form.getByTestId('save-provider').click()
    await toast(page, 'success', '已保存')
    assert.deepEqual((await app.calls('save_provider')).map((c) => c.args.cfg.id), [undefined, 9])
    assert.equal(await page.getByTestId('provider-item').count(), 1)
    await expectClean(app)
  })

  it('renews a certificate once for a double click on 立即续期', async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: [seven] }, get_job_status: { value: renewalStatus('renew-1') } }, deferred: ['renew_now'] })
    const { page } = app
    const card = page.locator('[data-cert-id="3"]')
    await card.hover()
    await card.getByRole('button', { name: '立即续期' }).dblclick()
    await app.settle('renew_now', { value: 'renew-1' })
    await step(page, 3)
    assert.equal((await app.calls('renew_now')).length, 1)
    await expectClean(app)
  })

  for (const control of [
    { name: 'a check box', locate: (page) => page.locator('[data-setting="auto_renew"]'), key: 'auto_renew', value: 'false' },
    { name: 'the environment', locate: (page) => page.getByTestId('directory-production'), key: 'acme_directory', value: 'production' },
    { name: 'the key type', locate: (page) => page.getByRole('button', { name: 'ECC（P-384）' }), key: 'cert_key_type', value: 'ecc' },
  ]) {
    it(`sends a settings change once for a double click on ${control.name}`, async () => {
      const app = await openApp(env.browser.context, env.origin, { hash: '#/settings', deferred: ['set_setting'] })
      const { page } = app
      await page.getByTestId('settings-form').waitFor()
      await control.locate(page).dblclick()
      await app.settle('set_setting', { value: null })
      await page.waitForFunction(() => !document.querySelector('[data-testid="settings-form"] :disabled'))
      assert.deepEqual((await app.calls('set_setting')).map((c) => c.args), [{ key: control.key, value: control.value }])
      if (control.key === 'auto_renew') assert.equal(await control.locate(page).isChecked(), false)
      await expectClean(app)
    })
  }
})

describe('stale and misleading states', () => {
  it('drops a failed test box with its deleted provider', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/dns',
      answers: {
        list_providers: { value: [{ id: 5, kind: 'cloudflare', label: '我的 CF', config: {}, enabled: true, created_at: '2026-11-02 10:00:00' }] },
        test_provider: { value: { ok: false, message: 'Cloudflare 认证失败', zone: null } },
      },
    })
    const { page } = app
    await page.getByTestId('provider-item').getByRole('button', { name: '测试' }).click()
    await page.getByTestId('test-result').waitFor()
    await page.getByTestId('provider-item').getByRole('button', { name: '删除' }).click()
    await page.getByTestId('confirm-dialog').getByRole('button', { name: '删除' }).click()
    await toast(page, 'success', '已删除')
    await page.getByText('尚未配置任何服务商，点击下方按钮添加').waitFor()
    assert.equal(await page.getByTestId('test-result').count(), 0)
    await expectClean(app)
  })

  it('checks the port on the page before sending the settings', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/settings' })
    const { page } = app
    await page.getByTestId('settings-form').waitFor()
    const port = page.getByTestId('settings-port')
    for (const text of ['', '0', '65536', '80.5']) {
      await port.fill(text)
      assert.equal(await page.getByTestId('port-error').innerText(), '端口必须是 1-65535 之间的整数', JSON.stringify(text))
      await page.getByTestId('save-settings').click()
      await toast(page, 'warn', '端口必须是 1-65535 之间的整数')
    }
    assert.equal((await app.calls('set_settings')).length, 0)
    await port.fill('65535')
    assert.equal(await page.getByTestId('port-error').count(), 0)
    await page.getByTestId('save-settings').click()
    await toast(page, 'success', '设置已保存')
    assert.equal((await app.calls('set_settings'))[0].args.settings.http01_port, 65535)
    await expectClean(app)
  })

  it('offers no folder to open or copy when the guide cannot be made', async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: [seven] }, get_usage_guide: { refuse: { code: 'ERR_INTERNAL', message: 'x' } } } })
    const { page } = app
    await page.locator('[data-cert-id="3"]').click()
    const detail = page.getByTestId('cert-detail')
    await page.waitForFunction(() => document.querySelector('[data-testid="detail-guide"]')?.innerText.startsWith('（指引生成失败：'))
    assert.equal(await detail.getByRole('button', { name: '打开' }).isDisabled(), true)
    assert.equal(await detail.getByRole('button', { name: '复制' }).isDisabled(), true)
    await expectClean(app)
  })
})

describe('layout', () => {
  it("shows a card's actions beside its chips, not over them", async () => {
    const longIssuer = certificate(3, 'seven.example.com', 'issued', 7, { issuer: '(STAGING) Pretend Pear X1 Intermediate Authority' })
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: [longIssuer] } } })
    const { page } = app
    const card = page.locator('[data-cert-id="3"]')
    await card.hover()
    const chips = [await card.getByText('HTTP 验证', { exact: true }).boundingBox(), await card.getByText(longIssuer.issuer, { exact: true }).boundingBox()]
    const actions = await card.locator('[data-testid="cert-actions"] button').evaluateAll((buttons) => buttons.map((b) => b.getBoundingClientRect().toJSON()))
    assert.equal(actions.length, 3)
    for (const chip of chips) for (const action of actions) assert.ok(action.width > 0 && !overlaps(chip, action), JSON.stringify({ chip, action }))
    await expectClean(app)
  })

  it("keeps error toasts off the detail dialog's close button", async () => {
    const guide = Array.from({ length: 40 }, (_, i) => `line ${i}`).join('\n')
    const app = await openApp(env.browser.context, env.origin, {
      answers: { list_certificates: { value: [seven] }, get_usage_guide: { value: guide }, export_deploy_package: { refuse: { code: 'ERR_DEPLOY', message: 'x', detail: '下载文件夹不可写' } } },
    })
    const { page } = app
    await page.locator('[data-cert-id="3"]').click()
    await page.getByTestId('detail-guide').waitFor()
    // Two failures that say different things: the same words twice would share one toast.
    for (let i = 0; i < 2; i++) {
      await app.answer('export_deploy_package', { refuse: { code: 'ERR_DEPLOY', message: 'x', detail: i ? '下载文件夹不可写' : '没有下载文件夹' } })
      await page.getByRole('button', { name: '导出部署包' }).click()
      await page.waitForFunction((n) => document.querySelectorAll('[data-toast-type="error"]').length === n, i + 1)
    }
    const close = await page.getByTestId('detail-close').boundingBox()
    for (const item of await page.locator('[data-toast-type]').all()) assert.ok(!overlaps(await item.boundingBox(), close))
    await page.getByTestId('detail-close').click()
    await page.getByTestId('cert-detail').waitFor({ state: 'detached' })
    await expectClean(app)
  })

  it('brings an opened backup panel into view', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/settings' })
    const { page } = app
    await page.getByTestId('settings-form').waitFor()
    const height = page.viewportSize().height
    const inView = async (locator) => {
      const box = await locator.boundingBox()
      return box.y >= 0 && box.y + box.height <= height
    }
    await page.getByRole('button', { name: '导出备份包' }).evaluate((b) => b.scrollIntoView({ block: 'end' }))
    await page.getByRole('button', { name: '导出备份包' }).click()
    await page.getByTestId('export-panel').waitFor()
    assert.ok(await inView(page.getByRole('button', { name: '生成备份包' })))
    await page.getByRole('button', { name: '导出备份包' }).click()
    await page.getByRole('button', { name: '导入备份包' }).evaluate((b) => b.scrollIntoView({ block: 'end' }))
    await chooseBackupFile(page, 4, 'old.bak')
    await page.getByTestId('import-panel').waitFor()
    assert.ok(await inView(page.getByRole('button', { name: '开始导入' })))
    await expectClean(app)
  })
})

describe('paths the other cases leave out', () => {
  const allowed = { supported: true, installed: true, elevated: true }
  it('checks IIS in order: platform, installation, rights, then deploys to the chosen site', async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: [seven] }, get_usage_guide: { value: '指引' } } })
    const { page } = app
    await page.locator('[data-cert-id="3"]').click()
    const detail = page.getByTestId('cert-detail')
    const panel = page.getByTestId('iis-panel')
    for (const { answer, text } of [
      { answer: { value: { supported: false, installed: false, elevated: false, sites: [] } }, text: 'IIS 部署仅支持 Windows 系统' },
      { answer: { value: { supported: true, installed: false, elevated: false, sites: [] } }, text: '未检测到 IIS，请先在「Windows 功能」中安装 IIS' },
      { answer: { value: { supported: true, installed: true, elevated: false, sites: [{ name: 'a' }] } }, text: '需要管理员权限：请右键以管理员身份运行 Ombri 后重试' },
      { answer: { refuse: { code: 'ERR_DEPLOY', message: 'x', detail: 'appcmd 无法运行' } }, text: '部署失败: 证书部署过程中出现错误（appcmd 无法运行）' },
    ]) {
      await app.answer('iis_status', answer)
      await detail.getByRole('button', { name: 'IIS 一键部署' }).click()
      await toast(page, 'error', text)
      await panel.waitFor({ state: 'detached' })
    }

    await app.answer('iis_status', { value: { ...allowed, sites: [] } })
    await detail.getByRole('button', { name: 'IIS 一键部署' }).click()
    await panel.getByText('未检测到 IIS 站点').waitFor()

    await app.answer('iis_status', { value: { ...allowed, sites: [{ name: 'Default Web Site' }, { name: 'shop' }] } })
    await detail.getByRole('button', { name: 'IIS 一键部署' }).click()
    await panel.locator('input[type="radio"]').first().waitFor()
    assert.equal(await panel.locator('input[type="radio"]').first().isChecked(), true)
    await panel.getByText('shop', { exact: true }).click()
    await panel.getByPlaceholder('主机名（留空使用证书域名）').fill('www.shop.example.com')
    await app.answer('iis_deploy_cert', { refuse: { code: 'ERR_DEPLOY', message: 'x', detail: '绑定失败' } })
    await panel.getByRole('button', { name: '开始部署' }).click()
    await toast(page, 'error', '部署失败: 证书部署过程中出现错误（绑定失败）')
    assert.equal(await panel.count(), 1)
    await app.answer('iis_deploy_cert', { value: '已部署到站点 shop' })
    await panel.getByRole('button', { name: '开始部署' }).click()
    await toast(page, 'success', '已部署到站点 shop')
    await panel.waitFor({ state: 'detached' })
    assert.deepEqual((await app.calls('iis_deploy_cert')).map((c) => c.args), [
      { certId: 3, siteName: 'shop', host: 'www.shop.example.com' },
      { certId: 3, siteName: 'shop', host: 'www.shop.example.com' },
    ])
    await expectClean(app)
  })

  it('exports the deployment package and opens its folder, each outcome said in one message', async () => {
    const folder = '/home/u/Downloads/seven.example.com-deploy'
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: [seven] }, get_usage_guide: { value: '指引' } } })
    const { page } = app
    await page.locator('[data-cert-id="3"]').click()
    const exportButton = page.getByTestId('cert-detail').getByRole('button', { name: '导出部署包' })
    const noHandler = 'No application is registered as handling this file'
    const cases = [
      { exported: { value: folder }, opened: { value: null }, shown: ['success', `部署包已生成于 ${folder}，已打开文件夹`, null], opens: 1 },
      { exported: { refuse: { code: 'ERR_DEPLOY', message: 'x', detail: '没有下载文件夹' } }, opened: { value: null }, shown: ['error', '部署失败: 证书部署过程中出现错误（没有下载文件夹）（按错误提示排查；如提示需要管理员权限，请以管理员身份运行 Ombri）', null], opens: 1 },
      // The desktop's own words stand beneath the sentence, not inside it.
      { exported: { value: folder }, opened: { refuse: { code: 'ERR_INTERNAL', message: '无法打开该文件夹或文件', detail: noHandler } }, shown: ['warn', `部署包已生成于 ${folder}，但无法打开文件夹`, noHandler], opens: 2 },
    ]
    for (const { exported, opened, shown, opens } of cases) {
      const before = await page.evaluate(() => Math.max(0, ...[...document.querySelectorAll('[data-toast-id]')].map((e) => Number(e.dataset.toastId))))
      await app.answer('export_deploy_package', exported)
      await app.answer('open_path', opened)
      await exportButton.click()
      const [type, text, detail] = shown
      await toast(page, type, text)
      await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.innerText === '导出部署包' && !b.disabled))
      assert.equal((await app.calls('open_path')).length, opens)
      const item = page.locator(`[data-toast-type="${type}"]`, { hasText: text }).last()
      assert.equal(await item.locator('.toast-message').innerText(), text)
      assert.equal(await item.getByTestId('toast-detail').count(), detail ? 1 : 0)
      if (detail) assert.equal(await item.getByTestId('toast-detail').innerText(), detail)
      // One message for the event.
      const added = await page.evaluate((n) => [...document.querySelectorAll('[data-toast-id]')].filter((e) => Number(e.dataset.toastId) > n).map((e) => e.innerText), before)
      assert.equal(added.length, 1, added.join(' | '))
    }
    assert.deepEqual((await app.calls('open_path')).map((c) => c.args), [{ path: folder }, { path: folder }])
    assert.deepEqual((await app.calls('export_deploy_package'))[0].args, { id: 3 })
    await expectClean(app)
  })

  it('refreshes the log every 3,000 ms while on, and stops when the page is left', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/logs', answers: { get_logs: { value: [{ time: '10:00:00', level: 'INFO', msg: 'started' }] } } })
    const { page } = app
    await page.getByTestId('log-line').waitFor()
    const loads = async () => (await app.calls('get_logs')).length
    await withPausedClock(page, new Date('2026-12-15T08:00:00'), async () => {
      assert.equal(await loads(), 1)
      await page.getByTestId('auto-refresh').click()
      assert.equal(await page.getByTestId('auto-refresh').innerText(), '自动刷新：开')
      await page.clock.runFor(2999)
      assert.equal(await loads(), 1)
      await page.clock.runFor(1)
      assert.equal(await loads(), 2)
      await page.clock.runFor(6000)
      assert.equal(await loads(), 4)
      await nav(page, '关于')
      // The clock moves on only once the log page has given way to the next one.
      await page.locator('main h1', { hasText: '关于' }).waitFor()
      assert.equal(await page.getByTestId('auto-refresh').count(), 0)
      await page.clock.runFor(9000)
      assert.equal(await loads(), 4)
    })
    await expectClean(app)
  })

  it('asks for the log again only once the last read has answered', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/logs', deferred: ['get_logs'] })
    const { page } = app
    const loads = async () => (await app.calls('get_logs')).length
    await app.waitForCall('get_logs')
    await withPausedClock(page, new Date('2026-12-15T08:00:00'), async () => {
      await page.getByTestId('auto-refresh').click()
      await page.clock.runFor(9000)
      assert.equal(await loads(), 1)
      await app.settle('get_logs', { value: [{ time: '10:00:00', level: 'INFO', msg: 'started' }] })
      await page.getByTestId('log-line').waitFor()
      await page.clock.runFor(3000)
      assert.equal(await loads(), 2)
      await noLongerDeferred(app, 'get_logs')
      await app.settle('get_logs', { value: [] })
      await page.clock.runFor(3000)
      assert.equal(await loads(), 3)
    })
    await expectClean(app)
  })

  it('keeps the file, pass phrase and panel when an import fails', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/settings', answers: { import_backup_package: { refuse: { code: 'ERR_BACKUP_PASSWORD', message: 'x' } } } })
    const { page } = app
    await page.getByTestId('settings-form').waitFor()
    await chooseBackupFile(page, 4, 'old.bak')
    await page.getByTestId('import-pass').fill('wrong passphrase')
    await page.getByRole('button', { name: '开始导入' }).click()
    await page.getByTestId('confirm-dialog').getByRole('button', { name: '覆盖导入' }).click()
    await toast(page, 'error', '备份口令错误: 无法解密备份文件，口令不正确或文件已损坏')
    assert.equal(await page.getByTestId('import-file-name').innerText(), 'old.bak')
    assert.equal(await page.getByTestId('import-pass').inputValue(), 'wrong passphrase')
    await page.waitForFunction(() => [...document.querySelectorAll('button')].some((b) => b.innerText === '开始导入' && !b.disabled))
    assert.equal(await page.getByTestId('import-result').count(), 0)
    assert.equal((await app.calls('list_certificates')).length, 1)
    await expectClean(app)
  })
})

describe('answers held across a followed renewal', () => {
  // Through the wizard's first three steps without submitting.
  async function fillToConfirmation(page) {
    await step(page, 0)
    await page.getByTestId('domain-input').fill('shop.example.com')
    await page.getByRole('button', { name: '下一步' }).click()
    await step(page, 1)
    await page.getByTestId('card-http01').click()
    await page.getByRole('button', { name: '下一步' }).click()
    await step(page, 2)
    await page.getByTestId('email-input').fill('ops@example.com')
  }
  const heldAnswersShown = async (page) => {
    await step(page, 2)
    assert.match(await page.getByTestId('summary').innerText(), /shop\.example\.com/)
    assert.equal(await page.getByTestId('email-input').inputValue(), 'ops@example.com')
  }

  for (const ending of [
    {
      name: 'after its result, by "继续申请下一个"',
      end: { ok: true, state: 'completed', cert_id: 3 },
      leave: async (page) => {
        await step(page, 4)
        assert.equal(await page.getByTestId('result-heading').innerText(), '证书续期成功！')
        await page.getByRole('button', { name: '继续申请下一个' }).click()
      },
    },
    {
      name: 'after its failure, by "返回证书列表"',
      end: { ok: false, state: 'failed', error_code: 'ERR_DNS_PROVIDER_AUTH' },
      leave: async (page) => {
        await page.getByTestId('failure-box').waitFor()
        await page.getByRole('button', { name: '返回证书列表' }).click()
        await page.waitForFunction(() => location.hash === '#/')
        await nav(page, '申请证书')
      },
    },
  ]) {
    it(`offers the typed answers again ${ending.name}`, async () => {
      const app = await openApp(env.browser.context, env.origin, {
        hash: '#/wizard',
        answers: { start_issue: { value: 'job-1' }, list_certificates: { value: [seven] }, renew_now: { value: 'renew-1' }, get_job_status: { value: renewalStatus('renew-1') } },
      })
      const { page } = app
      await fillToConfirmation(page)
      await nav(page, '我的证书')
      await renewFromCard(app, 3)
      assert.equal(await page.getByTestId('progress-heading').innerText(), '正在为 seven.example.com 续期')
      await app.waitForListener('acme://job-finished')
      await app.emit('acme://job-finished', { job_id: 'renew-1', ...ending.end })
      await ending.leave(page)
      await heldAnswersShown(page)

      await page.getByRole('button', { name: '开始申请' }).click()
      await app.waitForCall('start_issue')
      assert.deepEqual((await app.calls('start_issue'))[0].args.req, {
        domain: 'shop.example.com', alt_names: [], challenge_type: 'http01', provider_id: null, dns_manual: false, directory: 'staging', contact_email: 'ops@example.com',
      })
      await expectClean(app)
    })
  }
})

describe('refusals that keep their reason', () => {
  const backupCases = [
    { name: 'a file that is no backup', refuse: { code: 'ERR_BACKUP', message: '不是有效的 Ombri 备份文件' }, reason: '不是有效的 Ombri 备份文件' },
    // The back end gives the refusal's reason as message and detail both.
    { name: 'an import while a job runs', refuse: { code: 'ERR_BACKUP', message: '有正在进行的申请或续期任务，请等它结束后再导入', detail: '有正在进行的申请或续期任务，请等它结束后再导入' }, reason: '有正在进行的申请或续期任务，请等它结束后再导入' },
  ]
  for (const c of backupCases) {
    it(`says why an import was refused: ${c.name}`, async () => {
      const app = await openApp(env.browser.context, env.origin, { hash: '#/settings', answers: { import_backup_package: { refuse: c.refuse } } })
      const { page } = app
      await page.getByTestId('settings-form').waitFor()
      await chooseBackupFile(page, 4, 'notes.txt')
      await page.getByTestId('import-pass').fill('passphrase')
      await page.getByRole('button', { name: '开始导入' }).click()
      await page.getByTestId('confirm-dialog').getByRole('button', { name: '覆盖导入' }).click()
      // Said once, without the advice on folders and disk space, which is for another cause.
      const text = `备份操作失败: 导出或导入备份包时出现错误（${c.reason}）`
      await toast(page, 'error', text)
      assert.equal(await page.locator('[data-toast-type="error"] .toast-message').innerText(), text)
      await expectClean(app)
    })
  }

  it('offers no 删除 on a renewing card, and says why a delete was refused', async () => {
    const renewing = certificate(4, 'renewing.example.com', 'renewing', 20)
    const app = await openApp(env.browser.context, env.origin, {
      answers: {
        list_certificates: { value: [seven, renewing] },
        renew_now: { value: 'renew-1' },
        get_job_status: { value: renewalStatus('renew-1') },
        delete_certificate: { refuse: { code: 'ERR_DUPLICATE_CERT', message: '该证书正在续期中，请等续期结束后再删除' } },
      },
    })
    const { page } = app
    const deleteOf = async (id) => {
      const card = page.locator(`[data-cert-id="${id}"]`)
      await card.hover()
      return card.getByTestId('cert-delete')
    }
    await page.getByTestId('cert-grid').waitFor()
    assert.equal(await (await deleteOf(4)).isDisabled(), true)
    assert.equal(await (await deleteOf(3)).isEnabled(), true)

    // The list still says "issued", but the back end already renews it.
    await (await deleteOf(3)).click()
    await page.getByTestId('confirm-dialog').getByRole('button', { name: '删除' }).click()
    await toast(page, 'error', '该证书正在续期中，请等续期结束后再删除')
    // The refusal's own reason, not the words for a valid duplicate.
    assert.equal(await page.locator('[data-toast-type="error"] .toast-message').innerText(), '该证书正在续期中，请等续期结束后再删除')
    assert.equal(await page.locator('[data-cert-id="3"]').count(), 1)

    // A renewal this window follows disables it at once, before the list is read again.
    await renewFromCard(app, 3)
    await nav(page, '我的证书')
    assert.equal(await (await deleteOf(3)).isDisabled(), true)
    await expectClean(app)
  })

  it('holds "开始申请" back with the time left after "返回修改" from a failure', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { start_issue: { value: 'job-1' } } })
    const { page } = app
    await startJob(app, 'shop.example.com')
    await takeClock(page)
    await app.emit('acme://job-finished', { job_id: 'job-1', ok: false, state: 'failed', error_code: 'ERR_VALIDATION_FAILED' })
    await page.getByTestId('failure-box').waitFor()
    await page.getByRole('button', { name: '返回修改' }).click()
    await step(page, 2)
    assert.match(await page.getByTestId('submit-wait').innerText(), /^同一域名刚刚申请失败，(10 分 00|9 分 5\d) 秒后可开始申请$/)
    assert.equal(await page.getByRole('button', { name: '开始申请' }).isDisabled(), true)
    // Another name is not held back.
    await page.getByRole('button', { name: '上一步' }).click()
    await page.getByRole('button', { name: '上一步' }).click()
    await page.getByTestId('domain-input').fill('other.example.com')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('button', { name: '下一步' }).click()
    await step(page, 2)
    assert.equal(await page.getByTestId('submit-wait').count(), 0)
    await page.getByRole('button', { name: '上一步' }).click()
    await page.getByRole('button', { name: '上一步' }).click()
    await page.getByTestId('domain-input').fill('shop.example.com')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByTestId('submit-wait').waitFor()
    await page.clock.fastForward(600_000)
    await page.getByTestId('submit-wait').waitFor({ state: 'detached' })
    await page.getByRole('button', { name: '开始申请' }).click()
    await app.waitForCall('start_issue', 2)
    await expectClean(app)
  })

  it('names the port of the settings when it is taken, with the system\'s text on a line of its own', async () => {
    const settings = { ...defaultAnswers().get_settings.value, http01_port: 43086 }
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { start_issue: { value: 'job-1' }, get_settings: { value: settings } } })
    const { page } = app
    await startJob(app, 'shop.example.com')
    await app.emit('acme://job-finished', { job_id: 'job-1', ok: false, state: 'failed', error_code: 'ERR_HTTP01_PORT_BUSY', error_detail: '地址已在使用 (os error 98)' })
    await page.getByTestId('failure-box').waitFor()
    assert.equal(await page.getByTestId('failure-title').innerText(), '43086 端口被占用')
    assert.equal(await page.getByTestId('failure-message').innerText(), '需要监听 43086 端口完成验证，但该端口已被其他程序占用')
    assert.equal(await page.getByTestId('failure-suggestion').innerText(), '建议：关闭占用 43086 端口的程序，或改用 DNS 验证')
    assert.equal(await page.getByTestId('failure-reason').locator('pre').innerText(), '地址已在使用 (os error 98)')
    assert.doesNotMatch(await page.getByTestId('failure-box').innerText(), /\b80\b/)
    assert.deepEqual(await stepLabels(page), ['✓ 域名', '✓ 验证方式', '✓ 确认信息', '4 申请失败'])
    assert.equal(await page.locator('[data-testid="progress-steps"] li[data-state="failed"]').count(), 1)
    await expectClean(app)
  })

  it('advises, where a cool-down follows the failure, when the retry becomes possible', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { start_issue: { value: 'job-1' } } })
    const { page } = app
    await startJob(app, 'shop.example.com')
    await takeClock(page)
    await app.emit('acme://job-finished', { job_id: 'job-1', ok: false, state: 'failed', error_code: 'ERR_ACME_CONNECTION' })
    const advice = page.getByTestId('failure-suggestion')
    assert.match(await advice.innerText(), /^建议：检查网络连接后重试（(10 分 00|9 分 5\d) 秒后可重新申请）$/)
    await waitOutCoolDown(page, '重新申请')
    assert.equal(await advice.innerText(), '建议：检查网络连接后重试')
    await expectClean(app)
  })

  it('offers a retry at once after a failure that starts no cool-down', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { start_issue: { value: 'job-1' } } })
    const { page } = app
    await startJob(app, 'shop.example.com')
    await app.emit('acme://job-finished', { job_id: 'job-1', ok: false, state: 'failed', error_code: 'ERR_HTTP01_PORT_BUSY' })
    await page.getByTestId('failure-box').waitFor()
    assert.equal(await page.getByTestId('retry-wait').count(), 0)
    await page.getByRole('button', { name: '重新申请' }).click()
    await app.waitForCall('start_issue', 2)

    // A cool-down the page did not know of (a failure before the window opened) is refused
    // with the time left that the back end gives.
    await app.emit('acme://job-finished', { job_id: 'job-1', ok: false, state: 'failed', error_code: 'ERR_HTTP01_PORT_BUSY' })
    await app.answer('start_issue', { refuse: { code: 'ERR_COOL_DOWN', message: '申请过于频繁，请 10 分钟后再试', detail: '还需等待 7 分 30 秒' } })
    await page.getByRole('button', { name: '重新申请' }).click()
    await toast(page, 'error', '申请过于频繁: 同一域名刚刚申请失败，需要等待冷却时间（还需等待 7 分 30 秒）')
    await expectClean(app)
  })
})

describe('TXT records a job announced before the page followed it', () => {
  const manualSeven = certificate(3, 'seven.example.com', 'issued', 7, { challenge_type: 'dns01' })
  const records = [{ domain: 'seven.example.com', recordName: '_acme-challenge.seven.example.com', value: 'value-seven' }]
  const waiting = (jobId, extra = {}) => ({ ...renewalStatus(jobId, 42), stage: 'ChallengeServed', message: '请添加 1 条 TXT 记录', ...extra })
  const defer = (app, name) => app.page.evaluate((n) => window.__test.deferred.add(n), name)
  const clickRenewOnCard = async (page) => {
    const card = page.locator('[data-cert-id="3"]')
    await card.hover()
    await card.getByRole('button', { name: '立即续期' }).click()
  }

  for (const c of [
    {
      name: '"立即续期" on a card, the records sent before renew_now answers',
      jobId: 'renew-1',
      deferred: ['renew_now'],
      answers: { get_job_status: { value: waiting('renew-1') } },
      start: async (app) => {
        await clickRenewOnCard(app.page)
        await app.waitForCall('renew_now')
        await app.emit('acme://txt-needed', { jobId: 'renew-1', records })
        await app.settle('renew_now', { value: 'renew-1' })
      },
    },
    {
      name: '"立即续期" on a card, the records sent before get_job_status answers',
      jobId: 'renew-1',
      deferred: ['get_job_status'],
      answers: { renew_now: { value: 'renew-1' } },
      start: async (app) => {
        await clickRenewOnCard(app.page)
        await app.waitForCall('get_job_status')
        await app.emit('acme://txt-needed', { jobId: 'renew-1', records })
        await app.settle('get_job_status', { value: waiting('renew-1') })
      },
    },
    {
      name: '"立即续期" on a card, the records held by the status alone',
      jobId: 'renew-1',
      answers: { renew_now: { value: 'renew-1' }, get_job_status: { value: waiting('renew-1', { txt_records: records }) } },
      start: (app) => clickRenewOnCard(app.page),
    },
    {
      name: '"重新续期" after a failed renewal, the records sent before renew_now answers',
      jobId: 'renew-2',
      answers: { renew_now: { value: 'renew-1' }, get_job_status: { value: renewalStatus('renew-1') } },
      start: async (app) => {
        const { page } = app
        await renewFromCard(app, 3)
        await app.waitForListener('acme://job-finished')
        await takeClock(page)
        await app.emit('acme://job-finished', { job_id: 'renew-1', ok: false, state: 'failed', error_code: 'ERR_VALIDATION_FAILED' })
        await waitOutCoolDown(page, '重新续期')
        await defer(app, 'renew_now')
        await app.answer('get_job_status', { value: waiting('renew-2') })
        await page.getByRole('button', { name: '重新续期' }).click()
        await app.waitForCall('renew_now', 2)
        await app.emit('acme://txt-needed', { jobId: 'renew-2', records })
        await app.settle('renew_now', { value: 'renew-2' })
      },
    },
    {
      name: "the wizard's own job, the records sent before start_issue answers",
      jobId: 'job-1',
      deferred: ['start_issue'],
      hash: '#/wizard',
      start: async (app) => {
        await startJob(app, 'seven.example.com', { manual: true })
        await app.emit('acme://txt-needed', { jobId: 'job-1', records })
        await app.settle('start_issue', { value: 'job-1' })
      },
    },
  ]) {
    it(`shows them with "我已添加": ${c.name}`, async () => {
      const app = await openApp(env.browser.context, env.origin, {
        hash: c.hash ?? '#/',
        deferred: c.deferred ?? [],
        answers: { list_certificates: { value: [manualSeven] }, ...c.answers },
      })
      const { page } = app
      if (!c.hash) await page.getByTestId('cert-grid').waitFor()
      await c.start(app)
      await step(page, 3)
      await page.getByTestId('txt-panel').waitFor()
      assert.deepEqual(await page.getByTestId('txt-name').allInnerTexts(), ['_acme-challenge.seven.example.com'])
      assert.deepEqual(await page.getByTestId('txt-value').allInnerTexts(), ['value-seven'])
      await page.getByRole('button', { name: '我已添加，继续验证' }).click()
      // The records stay, as the ones the job now waits for.
      await page.locator('[data-testid="txt-panel"][data-phase="awaited"]').waitFor()
      assert.deepEqual(await page.getByTestId('txt-value').allInnerTexts(), ['value-seven'])
      assert.deepEqual((await app.calls('confirm_txt')).map((call) => call.args), [{ jobId: c.jobId }])
      await expectClean(app)
    })
  }
})

describe('the keyboard', () => {
  const certs = [certificate(3, 'seven.example.com', 'issued', 7), certificate(4, 'four.example.com', 'issued', 40)]
  // Presses Tab until the focus is on an element that `matches` (run in the page) accepts.
  async function tabTo(page, matches, limit = 40) {
    for (let i = 0; i < limit; i++) {
      await page.keyboard.press('Tab')
      if (await page.evaluate(matches)) return
    }
    assert.fail('Tab never reached the control')
  }
  const focusedText = (page) => page.evaluate(() => document.activeElement?.innerText?.trim() ?? '')
  const focusInside = (page, testId) => page.evaluate((t) => document.querySelector(`[data-testid="${t}"]`)?.contains(document.activeElement) ?? false, testId)
  const actionsOpacity = (page, id) => page.locator(`[data-cert-id="${id}"] [data-testid="cert-actions"]`).evaluate((e) => getComputedStyle(e).opacity)

  it("reaches a card's actions with Tab, shows them while focused, and Escape closes the dialogs they open", async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: certs }, get_usage_guide: { value: '指引' } } })
    const { page } = app
    await page.getByTestId('cert-grid').waitFor()
    await page.mouse.move(0, 0)
    assert.equal(await actionsOpacity(page, 3), '0')

    const onCardAction = (name) => `document.activeElement?.closest('[data-cert-id="3"]') && document.activeElement.innerText.trim() === '${name}'`
    await tabTo(page, onCardAction('详情'))
    assert.equal(await actionsOpacity(page, 3), '1')
    assert.equal(await actionsOpacity(page, 4), '0')
    await page.keyboard.press('Tab')
    assert.equal(await focusedText(page), '立即续期')
    assert.equal(await actionsOpacity(page, 3), '1')
    await page.keyboard.press('Shift+Tab')
    assert.equal(await focusedText(page), '详情')

    // The detail takes the focus, keeps it through Tab and Shift+Tab, and gives it back.
    await page.keyboard.press('Enter')
    await page.getByTestId('cert-detail').waitFor()
    await page.waitForFunction(() => document.querySelector('[data-testid="cert-detail"]').contains(document.activeElement))
    for (const key of [...Array(25).fill('Tab'), ...Array(5).fill('Shift+Tab')]) {
      await page.keyboard.press(key)
      assert.ok(await focusInside(page, 'cert-detail'), `focus left the detail after ${key}`)
    }
    await page.keyboard.press('Escape')
    await page.getByTestId('cert-detail').waitFor({ state: 'detached' })
    assert.equal(await focusedText(page), '详情')
    assert.ok(await page.evaluate(() => document.activeElement.closest('[data-cert-id="3"]') !== null))

    // The delete confirmation: the same, and Escape answers no.
    await tabTo(page, onCardAction('删除'))
    await page.keyboard.press('Enter')
    await page.getByTestId('confirm-dialog').waitFor()
    await page.waitForFunction(() => document.querySelector('[data-testid="confirm-dialog"]').contains(document.activeElement))
    const seen = new Set()
    for (let i = 0; i < 5; i++) {
      await page.keyboard.press('Tab')
      assert.ok(await focusInside(page, 'confirm-dialog'))
      seen.add(await focusedText(page))
    }
    assert.deepEqual([...seen].sort(), ['删除', '取消'].sort())
    await page.keyboard.press('Escape')
    await page.getByTestId('confirm-dialog').waitFor({ state: 'detached' })
    assert.equal(await focusedText(page), '删除')
    assert.equal((await app.calls('delete_certificate')).length, 0)
    assert.equal(await page.locator('[data-cert-id="3"]').count(), 1)
    await expectClean(app)
  })
})

describe('where a page opens', () => {
  it('opens the certificates at their top after the settings were scrolled down', async () => {
    const many = Array.from({ length: 40 }, (_, i) => certificate(i + 1, `host${i + 1}.example.com`, 'issued', 60))
    const app = await openApp(env.browser.context, env.origin, { hash: '#/settings', answers: { list_certificates: { value: many } } })
    const { page } = app
    await page.setViewportSize({ width: 860, height: 600 })
    await page.getByTestId('settings-form').waitFor()
    await page.locator('main').evaluate((main) => main.scrollTo(0, main.scrollHeight))
    assert.ok((await page.locator('main').evaluate((main) => main.scrollTop)) > 200)
    await nav(page, '我的证书')
    await page.getByTestId('cert-grid').waitFor()
    const height = page.viewportSize().height
    for (const target of [page.getByRole('heading', { name: '我的证书' }), page.getByRole('button', { name: '一键申请证书' })]) {
      const box = await target.boundingBox()
      assert.ok(box.y >= 0 && box.y + box.height <= height, JSON.stringify(box))
    }
    assert.equal(await page.locator('main').evaluate((main) => main.scrollTop), 0)
    await expectClean(app)
  })
})
