// The pages in Chromium with the bridge stand-in: the wizard from the domain to the result,
// with scripted job events; the certificate list; the DNS form; the backup and log controls.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { certificate, chooseBackupFile, expectClean, openApp, servePageInBrowser, step, takeClock, toast, waitOutCoolDown } from './harness.js'

const env = servePageInBrowser()

const providers = [
  { id: 3, kind: 'aliyun', label: '旧账户', config: { access_key_id: 'LTAIold' }, enabled: false, created_at: '2026-11-01 10:00:00' },
  { id: 5, kind: 'cloudflare', label: '我的 CF', config: {}, enabled: true, created_at: '2026-11-02 10:00:00' },
]

describe('wizard', () => {
  it('goes from the domain to the result with manual TXT records', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/wizard',
      answers: {
        get_settings: { value: { acme_directory: 'staging', contact_email: 'ops@example.com', auto_renew: true, run_at_login: true, http01_port: 80, default_provider_id: 9, cert_key_type: 'rsa', notify_expiring: true, notify_renew_success: true, notify_renew_failed: true } },
        check_duplicate: { value: { duplicate: true, certId: 1 } },
        list_providers: { value: providers },
        start_issue: { value: 'job-1' },
        get_usage_guide: { value: 'nginx:\n  ssl_certificate /data/certs/_.shop.example.com/fullchain.pem;' },
      },
    })
    const { page } = app
    await step(page, 0)
    const domain = page.getByTestId('domain-input')
    await domain.fill('*.shop.example.com')
    assert.equal(await page.getByTestId('domain-hint').innerText(), '通配符证书将覆盖主域名及所有子域名，只能使用 DNS 验证方式')
    await page.getByTestId('alt-input').fill('x.shop.example.com')
    assert.equal(await page.getByTestId('alt-error').innerText(), 'x.shop.example.com 已被通配符 *.shop.example.com 覆盖，无需重复添加')
    const next = page.getByRole('button', { name: '下一步' })
    assert.equal(await next.isDisabled(), true)
    await page.getByTestId('alt-input').fill('y.x.shop.example.com, ')
    await domain.focus()
    await domain.blur()
    await page.getByTestId('duplicate-notice').waitFor()
    assert.deepEqual((await app.calls('check_duplicate'))[0].args, { domain: '*.shop.example.com', directory: 'staging' })
    assert.equal(await page.getByTestId('duplicate-notice').innerText(), '该域名已有有效证书（查看详情），可直接对现有证书续期')
    await page.getByTestId('alt-input').fill('y.x.shop.example.com')
    await page.getByTestId('duplicate-notice').waitFor({ state: 'detached' })
    await next.click()

    // Wildcard: DNS only, no probe; the stored default provider is not enabled, so the first
    // enabled one is taken.
    await step(page, 1)
    await page.getByTestId('wildcard-box').waitFor()
    await page.getByTestId('provider-row').first().waitFor()
    assert.equal(await page.getByTestId('card-http01').count(), 0)
    assert.equal((await app.calls('probe_port80')).length, 0)
    assert.equal(await page.getByTestId('provider-row').count(), 1)
    await page.waitForFunction(() => document.querySelector('[data-testid="provider-row"] input').checked)
    await page.getByTestId('dns-manual').check()
    await page.getByRole('button', { name: '下一步' }).click()

    await step(page, 2)
    assert.equal(await page.getByTestId('email-input').inputValue(), 'ops@example.com')
    await page.getByTestId('email-input').fill('bad@')
    await page.getByTestId('email-error').waitFor()
    assert.equal(await page.getByRole('button', { name: '开始申请' }).isDisabled(), true)
    await page.getByTestId('email-input').fill('  admin@shop.example.com ')
    // The card is a switch to the production environment, and says whether it is on.
    const environment = page.getByRole('switch', { name: '正式环境（Production）' })
    assert.equal(await environment.getAttribute('aria-checked'), 'false')
    await page.getByTestId('environment-card').click()
    await page.getByTestId('production-confirm').waitFor()
    await page.getByRole('button', { name: '确认使用正式环境' }).click()
    await page.waitForFunction(() => document.querySelector('[data-testid="environment-card"]').dataset.directory === 'production')
    assert.equal(await environment.getAttribute('aria-checked'), 'true')
    await page.getByTestId('environment-card').click()
    await page.waitForFunction(() => document.querySelector('[data-testid="environment-card"]').dataset.directory === 'staging')
    assert.equal(await environment.getAttribute('aria-checked'), 'false')
    await page.getByRole('button', { name: '开始申请' }).click()

    await step(page, 3)
    await app.waitForCall('start_issue')
    assert.deepEqual((await app.calls('start_issue'))[0].args, {
      req: { domain: '*.shop.example.com', alt_names: ['y.x.shop.example.com'], challenge_type: 'dns01', provider_id: null, dns_manual: true, directory: 'staging', contact_email: 'admin@shop.example.com' },
    })
    assert.equal(await page.getByTestId('progress-text').innerText(), '正在准备…')
    await app.waitForListener('acme://txt-needed')
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'ChallengePrepared', percent: 38, message: '等待手动添加 TXT 记录' })
    await app.emit('acme://job-progress', { job_id: 'other', stage: 'Validated', percent: 76, message: '别的任务' })
    await app.emit('acme://txt-needed', { jobId: 'other', records: [{ domain: 'z', recordName: 'z', value: 'z' }] })
    await app.emit('acme://txt-needed', {
      jobId: 'job-1',
      records: [
        { domain: '*.shop.example.com', recordName: '_acme-challenge.shop.example.com', value: 'value-one', zone: 'example.com', hostRecord: '_acme-challenge.shop' },
        { domain: 'y.x.shop.example.com', recordName: '_acme-challenge.y.x.shop.example.com', value: 'value-two', zone: 'example.com', hostRecord: '_acme-challenge.y.x.shop' },
      ],
    })
    await page.getByTestId('txt-panel').waitFor()
    assert.equal(await page.getByTestId('progress-text').innerText(), '等待手动添加 TXT 记录')
    assert.equal(await page.getByTestId('progress-percent').innerText(), '38%')
    assert.match(await page.getByTestId('txt-panel').innerText(), /请在 DNS 控制台添加以下 TXT 记录（共 2 条）/)
    // What a DNS console takes as 主机记录 is the part before the registrable domain; the full
    // name is beside it.
    assert.deepEqual(await page.getByTestId('txt-host').allInnerTexts(), ['_acme-challenge.shop', '_acme-challenge.y.x.shop'])
    assert.deepEqual(await page.getByTestId('txt-name').allInnerTexts(), ['_acme-challenge.shop.example.com', '_acme-challenge.y.x.shop.example.com'])
    assert.match(await page.getByTestId('txt-record').first().innerText(), /主机记录（域名 example\.com 之前的部分）\n+_acme-challenge\.shop\n/)
    await page.getByTestId('txt-record').first().getByRole('button', { name: '复制' }).first().click()
    await toast(page, 'success', '主机记录已复制')
    assert.deepEqual((await app.calls('copy_to_clipboard')).map((c) => c.args), [{ text: '_acme-challenge.shop' }])
    assert.match(await page.getByTestId('txt-record').nth(1).innerText(), /^记录 2 · y\.x\.shop\.example\.com/)
    await page.getByTestId('txt-record').nth(1).getByRole('button', { name: '复制' }).nth(2).click()
    await toast(page, 'success', '记录值已复制')
    assert.deepEqual((await app.calls('copy_to_clipboard'))[1].args, { text: 'value-two' })
    await page.getByRole('button', { name: '我已添加，继续验证' }).click()
    await toast(page, 'success', '好的，正在等待 DNS 生效并继续验证…')
    await page.locator('[data-testid="txt-panel"][data-phase="awaited"]').waitFor()
    // Validated, the records are no longer waited for.
    await app.emit('acme://job-progress', { job_id: 'job-1', stage: 'Validated', percent: 76, message: '确认所有域名验证结果…' })
    await page.getByTestId('txt-panel').waitFor({ state: 'detached' })
    assert.deepEqual((await app.calls('confirm_txt'))[0].args, { jobId: 'job-1' })

    await app.answer('list_certificates', { value: [certificate(12, '*.shop.example.com', 'issued', 89, { directory: 'staging', cert_chain_path: '/data/certs/_.shop.example.com/fullchain.pem' })] })
    const reads = (await app.calls('list_certificates')).length
    // As the back end ends a job: its end, then the change of the list, which is read once.
    await app.emit('acme://job-finished', { job_id: 'job-1', ok: true, state: 'completed', cert_id: 12, error_code: null, error_detail: null })
    await app.emit('certs://changed', null)
    await step(page, 4)
    assert.equal((await app.calls('list_certificates')).length, reads + 1)
    assert.equal(await page.getByTestId('result-line').innerText(), '*.shop.example.com · 有效期至 2027-03-01')
    assert.equal(await page.getByTestId('result-folder').innerText(), '/data/certs/_.shop.example.com')
    await page.getByTestId('result-guide').waitFor()
    assert.deepEqual((await app.calls('get_usage_guide'))[0].args, { id: 12 })
    assert.ok(await page.getByText('注意：这是测试证书，不会被浏览器信任').isVisible())

    // The result stays when the page is left and entered again.
    await page.getByRole('button', { name: '返回证书列表' }).click()
    await page.waitForFunction(() => location.hash === '#/')
    await page.locator('aside a', { hasText: '申请证书' }).click()
    await step(page, 4)
    await page.getByRole('button', { name: '继续申请下一个' }).click()
    await step(page, 0)
    assert.equal(await page.getByTestId('domain-input').inputValue(), '')
    await expectClean(app)
  })

  it('shows a failed job from the error table and sends it again', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/wizard',
      answers: {
        start_issue: { value: 'job-2' },
        // The port of the settings is the one probed and named.
        get_settings: { value: { acme_directory: 'staging', contact_email: '', auto_renew: true, run_at_login: true, http01_port: 8080, default_provider_id: null, cert_key_type: 'rsa', notify_expiring: true, notify_renew_success: true, notify_renew_failed: true } },
        probe_port80: { value: { free: false, code: 'busy', detail: null, port: 8080 } },
        list_providers: { value: [] },
      },
    })
    const { page } = app
    await page.getByTestId('domain-input').fill('shop.example.com')
    await page.getByRole('button', { name: '下一步' }).click()
    await page.getByTestId('probe-line').waitFor()
    await page.waitForFunction(() => document.querySelector('[data-testid="probe-line"]').innerText === '8080 端口不可用（busy）→ 建议 DNS 验证')
    // Automatic DNS without providers cannot go on.
    await page.getByTestId('no-provider').waitFor()
    assert.equal(await page.getByRole('button', { name: '下一步' }).isDisabled(), true)
    const pressed = async () => [await page.getByTestId('card-http01').getAttribute('aria-pressed'), await page.getByTestId('card-dns01').getAttribute('aria-pressed')]
    assert.deepEqual(await pressed(), ['false', 'true'])
    await page.getByTestId('card-http01').click()
    assert.deepEqual(await pressed(), ['true', 'false'])
    await page.getByRole('button', { name: '下一步' }).click()
    assert.ok(await page.getByText('HTTP 验证（8080 端口）').isVisible())
    await page.getByTestId('email-input').fill('ops@example.com')

    // A refused start goes back to the confirmation with the error's text.
    await app.answer('start_issue', { refuse: { code: 'ERR_COOL_DOWN', message: '冷却中', detail: '还需等待 540 秒' } })
    await page.getByRole('button', { name: '开始申请' }).click()
    await toast(page, 'error', '申请过于频繁: 同一域名刚刚申请失败，需要等待冷却时间（还需等待 540 秒）（手动 DNS 模式等待超时不受此限制）')
    await step(page, 2)

    await app.answer('start_issue', { value: 'job-2' })
    await page.getByRole('button', { name: '开始申请' }).click()
    await step(page, 3)
    await app.waitForCall('start_issue', 2)
    assert.deepEqual((await app.calls('start_issue'))[1].args.req, {
      domain: 'shop.example.com', alt_names: [], challenge_type: 'http01', provider_id: null, dns_manual: false, directory: 'staging', contact_email: 'ops@example.com',
    })
    await app.waitForListener('acme://job-finished')
    await app.emit('acme://job-progress', { job_id: 'job-2', stage: 'ValidationInProgress', percent: 50, message: '正在验证 shop.example.com' })
    await page.getByRole('button', { name: '取消申请' }).waitFor()
    await takeClock(page)
    await app.emit('acme://job-finished', { job_id: 'job-2', ok: false, state: 'failed', cert_id: null, error_code: 'ERR_VALIDATION_FAILED', error_detail: 'urn:ietf:params:acme:error:connection: refused' })
    await page.getByTestId('failure-box').waitFor()
    assert.equal(await page.getByTestId('failure-title').innerText(), '域名所有权验证失败')
    assert.equal(await page.getByTestId('failure-message').innerText(), 'Let’s Encrypt 未能确认您对该域名的控制权')
    // With the time the back end's cool-down leaves before the retry.
    assert.match(await page.getByTestId('failure-suggestion').innerText(), /^建议：查看下方详细原因，检查验证配置后重试（(10 分 00|9 分 5\d) 秒后可重新申请）$/)
    // The reason stands where the advice points: below it.
    assert.equal(await page.getByTestId('failure-reason').innerText(), '详细原因\nurn:ietf:params:acme:error:connection: refused')
    const advice = await page.getByTestId('failure-suggestion').boundingBox()
    const reason = await page.getByTestId('failure-reason').boundingBox()
    assert.ok(reason.y >= advice.y + advice.height, `reason at ${reason.y}, advice ends at ${advice.y + advice.height}`)
    // The authority asks port 80; the responder listens on the settings' 8080.
    assert.equal(await page.getByTestId('failure-port').innerText(), '证书颁发机构总是连接域名的 80 端口，而本机验证服务监听的是设置中的 8080 端口：请确认发往 80 端口的请求会转发到 8080 端口。')
    assert.equal(await page.getByTestId('progress-percent').innerText(), '50%')
    // The ended job no longer reads as running.
    assert.equal(await page.getByTestId('progress-text').innerText(), '申请失败')
    assert.equal(await page.getByTestId('progress-heading').innerText(), '申请失败')
    assert.equal(await page.getByTestId('progress-hint').count(), 0)

    // Another job's end (a scheduled renewal, say) is not this wizard's result.
    await app.emit('acme://job-finished', { job_id: 'renewal-7', ok: true, state: 'completed', cert_id: 40 })
    await page.waitForTimeout(500)
    assert.equal(await page.getByTestId('wizard').getAttribute('data-step'), '3')
    await page.getByTestId('failure-box').waitFor()

    await waitOutCoolDown(page, '重新申请')
    await page.getByRole('button', { name: '重新申请' }).click()
    await app.waitForCall('start_issue', 3)
    await page.getByTestId('failure-box').waitFor({ state: 'detached' })
    await app.emit('acme://job-finished', { job_id: 'job-2', ok: false, state: 'canceled', error_code: 'ERR_CANCELED' })
    await page.getByTestId('canceled-note').waitFor()
    assert.equal(await page.getByTestId('progress-text').innerText(), '任务已取消')
    await page.getByRole('button', { name: '返回修改' }).click()
    await step(page, 2)
    await expectClean(app)
  })

  // Typed as a Chinese input method types them: the full-width and ideographic commas, the
  // semicolons, blanks and new lines all separate; a wrong name is named with its own fault.
  it('takes the separators a user means and names the fault of a wrong further name', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { check_duplicate: { value: { duplicate: false, certId: null } } } })
    const { page } = app
    await step(page, 0)
    await page.getByTestId('domain-input').fill('shop.walk.test')
    const alt = page.getByTestId('alt-input')
    const next = page.getByRole('button', { name: '下一步' })
    for (const text of ['www.shop.walk.test，api.shop.walk.test', 'www.shop.walk.test、api.shop.walk.test', 'www.shop.walk.test；api.shop.walk.test', 'www.shop.walk.test api.shop.walk.test']) {
      await alt.fill(text)
      assert.equal(await page.getByTestId('alt-error').count(), 0, text)
      assert.equal(await next.isDisabled(), false, text)
    }
    for (const [text, fault] of [
      ['www.shop.walk.test，localhost', '其他域名 localhost 至少包含两级，如 example.com'],
      ['www.shop.walk.test，a_b.shop.walk.test', '其他域名 a_b.shop.walk.test 包含非法字符：只能有字母、数字、连字符和点'],
      ['*.api.shop.walk.test', '其他域名格式不正确（不支持通配符）'],
    ]) {
      await alt.fill(text)
      assert.equal(await page.getByTestId('alt-error').innerText(), fault)
      assert.equal(await next.isDisabled(), true, text)
    }
    await alt.fill('www.shop.walk.test，api.shop.walk.test')
    await next.click()
    await step(page, 1)
    const stored = await page.evaluate(() => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get('wizard').altNames)
    assert.deepEqual(stored, ['www.shop.walk.test', 'api.shop.walk.test'])
    await expectClean(app)
  })

  it('does not show a background job that finished while the wizard followed none', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/' })
    await app.store('job', 'subscribe')
    await app.waitForListener('acme://job-finished')
    await app.emit('acme://job-finished', { job_id: 'renewal-1', ok: true, state: 'completed', cert_id: 4 })
    await app.page.locator('aside a', { hasText: '申请证书' }).click()
    await step(app.page, 0)
    await app.page.waitForTimeout(300)
    assert.equal(await app.page.getByTestId('wizard').getAttribute('data-step'), '0')
    await expectClean(app)
  })
})

describe('certificates page', () => {
  const certs = [
    certificate(1, 'valid.example.com', 'issued', 31, { alt_names: ['www.valid.example.com', 'api.valid.example.com'] }),
    certificate(2, 'thirty.example.com', 'issued', 30, { directory: 'staging' }),
    certificate(3, 'seven.example.com', 'issued', 7, { issuer: null }),
    certificate(4, 'gone.example.com', 'expired', 0),
    certificate(5, 'renewing.example.com', 'renewing', 20),
    certificate(6, 'broken.example.com', 'failed', 60, { last_error: 'ERR_VALIDATION_FAILED: x' }),
  ]

  it('counts, filters and marks the certificates', async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: certs }, get_usage_guide: { value: '指引' } } })
    const { page } = app
    await page.getByTestId('cert-grid').waitFor()
    assert.deepEqual(await page.locator('[data-testid="cert-filters"] button').allInnerTexts(), ['全部 (6)', '有效 (1)', '即将到期 (3)', '已失效 (2)'])
    const card = (id) => page.locator(`[data-cert-id="${id}"]`)
    const badge = async (id) => {
      const b = card(id).getByTestId('cert-badge')
      return [await b.innerText(), await b.getAttribute('data-colour'), await b.getAttribute('data-pulse')]
    }
    assert.deepEqual(await badge(1), ['有效', 'brand', 'false'])
    assert.deepEqual(await badge(2), ['即将到期', 'amber', 'false'])
    assert.deepEqual(await badge(3), ['即将到期', 'red', 'true'])
    assert.deepEqual(await badge(4), ['已过期', 'red', 'true'])
    assert.deepEqual(await badge(5), ['续期中', 'sky', 'false'])
    assert.deepEqual(await badge(6), ['失败', 'red', 'false'])
    assert.equal(await card(4).getByTestId('cert-bar').evaluate((e) => e.style.width), '0%')
    assert.equal(await card(2).getByTestId('cert-bar').evaluate((e) => e.style.width), '33%')
    assert.equal(await card(1).getByTestId('cert-alt-names').innerText(), 'www.valid.example.com · api.valid.example.com')
    assert.equal(await card(2).getByTestId('cert-alt-names').count(), 0)
    assert.match(await card(3).innerText(), /Let’s Encrypt/)
    assert.match(await card(2).innerText(), /测试证书/)
    await card(5).hover()
    assert.equal(await card(5).getByRole('button', { name: '立即续期' }).count(), 0)

    for (const [key, ids] of [['valid', ['1']], ['expiring', ['2', '3', '5']], ['expired', ['4', '6']], ['all', ['1', '2', '3', '4', '5', '6']]]) {
      await page.locator(`[data-filter="${key}"]`).click()
      await page.waitForFunction(([k]) => document.querySelector(`[data-filter="${k}"]`).dataset.active === 'true', [key])
      const shown = await page.getByTestId('cert-card').evaluateAll((cards) => cards.map((c) => c.dataset.certId))
      assert.deepEqual(shown, ids, key)
    }

    // The detail, with its guide and folder.
    await card(3).click()
    await page.getByTestId('cert-detail').waitFor()
    await page.waitForFunction(() => document.querySelector('[data-testid="detail-guide"]')?.innerText === '指引')
    assert.equal(await page.getByTestId('detail-issued').innerText(), '申请于 2026-12-01 · 签发机构 Let’s Encrypt')
    assert.equal(await page.getByTestId('detail-folder').innerText(), '/data/certs/seven.example.com')
    await page.getByTestId('detail-close').click()
    await page.getByTestId('cert-detail').waitFor({ state: 'detached' })

    // Deleting asks first and drops the card without a new fetch.
    const fetches = (await app.calls('list_certificates')).length
    await card(6).hover()
    await card(6).getByRole('button', { name: '删除' }).click()
    const dialog = page.getByTestId('confirm-dialog')
    assert.match(await dialog.innerText(), /将删除 broken\.example\.com 的证书记录与相关文件，此操作不可恢复。/)
    await dialog.getByRole('button', { name: '删除' }).click()
    await toast(page, 'success', '已删除 broken.example.com 的记录')
    await card(6).waitFor({ state: 'detached' })
    assert.deepEqual((await app.calls('delete_certificate'))[0].args, { id: 6 })
    assert.equal((await app.calls('list_certificates')).length, fetches)
    await expectClean(app)
  })

  // A renewal waiting for its turn has nothing in flight: the card says where it stands, and
  // 立即续期, 取消续期 and 删除 all act at once.
  it('shows a renewal waiting for its turn as waiting, and acts on it at once', async () => {
    const waiting = [
      certificate(1, 'running.example.com', 'renewing', 20),
      certificate(2, 'queued.example.com', 'waiting', 20, { renewal_job_id: 'job-w2', queue_place: 2, last_error: 'ERR_ACME_CONNECTION: 无法连接 ACME 服务' }),
      certificate(3, 'short.example.com', 'issued', 0, { expires_at: new Date(Date.now() + 11.5 * 3_600_000).toISOString() }),
    ]
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: waiting } } })
    const { page } = app
    await page.getByTestId('cert-grid').waitFor()
    const card = (id) => page.locator(`[data-cert-id="${id}"]`)
    assert.equal(await card(1).getByTestId('cert-badge').innerText(), '续期中')
    assert.equal(await card(2).getByTestId('cert-badge').innerText(), '等待续期（第 2 位）')
    // The last failure stays shown while the renewal has not run.
    assert.equal(await card(2).getByTestId('cert-last-error').innerText(), '上次续期失败')
    // A certificate of hours is valid, with the hours it has left.
    assert.equal(await card(3).getByTestId('cert-badge').innerText(), '即将到期')
    assert.equal(await card(3).getByTestId('cert-days').innerText(), '剩余 11 小时')
    assert.deepEqual(await page.locator('[data-testid="cert-filters"] button').allInnerTexts(), ['全部 (3)', '有效 (0)', '即将到期 (3)', '已失效 (0)'])

    await card(2).hover()
    assert.equal(await card(2).getByTestId('cert-delete').isDisabled(), false)
    assert.equal(await card(1).getByTestId('cert-cancel-renewal').count(), 0)
    await card(2).getByTestId('cert-cancel-renewal').click()
    await app.waitForCall('cancel_issue', 1)
    assert.deepEqual((await app.calls('cancel_issue'))[0].args, { jobId: 'job-w2' })
    await toast(page, 'info', '已取消 queued.example.com 的续期')
    await expectClean(app)
  })

  it('shows a Chinese name in its own form on the card and in the details', async () => {
    const idn = certificate(7, 'xn--czrs0t.walk.test', 'issued', 80, {
      alt_names: ['www.xn--czrs0t.walk.test'], display_domain: '商店.walk.test', display_alt_names: ['www.商店.walk.test'],
    })
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: [idn] }, get_usage_guide: { value: '指引' } } })
    const { page } = app
    const card = page.locator('[data-cert-id="7"]')
    await card.waitFor()
    assert.equal(await card.getByTestId('cert-domain').innerText(), '商店.walk.test')
    assert.equal(await card.getByTestId('cert-alt-names').innerText(), 'www.商店.walk.test')
    await card.click()
    await page.getByTestId('cert-detail').waitFor()
    assert.equal(await page.getByTestId('cert-detail').getAttribute('aria-label'), '商店.walk.test')
    assert.doesNotMatch(await page.getByTestId('cert-detail').locator('h3').innerText(), /xn--/)
    await expectClean(app)
  })

  it('says on the card that its last renewal failed until a renewal succeeds', async () => {
    const due = (id, domain, extra) => certificate(id, domain, 'issued', 5, extra)
    const failed = [
      due(1, 'one.example.com', { last_error: 'ERR_ACME_CONNECTION: 无法连接 ACME 服务（connect timed out）' }),
      due(2, 'two.example.com'),
    ]
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: failed } } })
    const { page } = app
    await page.getByTestId('cert-grid').waitFor()
    const note = (id) => page.locator(`[data-cert-id="${id}"]`).getByTestId('cert-last-error')
    assert.equal(await note(1).innerText(), '上次续期失败')
    assert.equal(await note(1).getAttribute('title'), '无法连接 ACME 服务（connect timed out）')
    assert.equal(await note(2).count(), 0)
    // The card keeps the height of the others.
    const heights = await page.getByTestId('cert-card').evaluateAll((cards) => cards.map((c) => c.getBoundingClientRect().height))
    assert.equal(heights[0], heights[1])

    await app.answer('list_certificates', { value: [due(1, 'one.example.com', { days_remaining: 89 }), failed[1]] })
    await app.emit('certs://changed', {})
    await note(1).waitFor({ state: 'detached' })
    await expectClean(app)
  })

  it('says that the list could not be read, why, and reads it again on 重试', async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { refuse: { code: 'ERR_DB', message: 'x', detail: 'database disk image is malformed' } } } })
    const { page } = app
    const failed = page.getByTestId('cert-load-failed')
    await failed.waitFor()
    assert.equal(await page.getByTestId('cert-load-failed').getByTestId('read-failure-reason').innerText(), '数据存储错误: 应用数据库读写异常（database disk image is malformed）（查看日志详情）')
    assert.equal(await page.getByTestId('cert-empty').count(), 0)
    await app.answer('list_certificates', { value: certs.slice(0, 2) })
    await failed.getByRole('button', { name: '重试' }).click()
    await page.getByTestId('cert-grid').waitFor()
    assert.equal(await failed.count(), 0)
    assert.equal(await page.getByTestId('cert-card').count(), 2)

    // A later failure keeps the cards it has and says so above them.
    await app.answer('list_certificates', { refuse: { code: 'ERR_DB', message: 'x', detail: 'disk I/O error' } })
    await app.emit('certs://changed', {})
    await failed.waitFor()
    assert.equal(await page.getByTestId('cert-card').count(), 2)
    await app.answer('list_certificates', { value: [] })
    await failed.getByRole('button', { name: '重试' }).click()
    await page.getByTestId('cert-empty').waitFor()
    assert.equal(await failed.count(), 0)
    await expectClean(app)
  })

  // The page is kept while another shows; it comes back as if opened anew, and a dialog it had
  // open neither stays open nor holds the keyboard of the page shown in its place.
  it('opens afresh after a toast took the window away from its open dialog', async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: certs }, get_usage_guide: { value: '指引' }, get_logs: { value: [] } } })
    const { page } = app
    await page.getByTestId('cert-grid').waitFor()
    await app.waitForListener('renewal://failed')
    const card = (id) => page.locator(`[data-cert-id="${id}"]`)
    const openers = [
      { name: 'the delete confirmation', dialog: 'confirm-dialog', open: async () => {
        await card(6).hover()
        await card(6).getByRole('button', { name: '删除' }).click()
      } },
      { name: 'the detail', dialog: 'cert-detail', open: () => card(6).click() },
    ]
    for (const { name, dialog, open } of openers) {
      await page.locator('[data-filter="expired"]').click()
      await open()
      await page.getByTestId(dialog).waitFor()
      await app.emit('renewal://failed', { domain: `${dialog}.example.com`, message: 'ERR_VALIDATION_FAILED' })
      await page.locator('[data-toast-type="error"]', { hasText: `${dialog}.example.com` }).getByTestId('toast-action').click()
      await page.getByTestId('log-list').waitFor()
      assert.equal(await page.getByTestId(dialog).count(), 0, name)
      await page.getByTestId('auto-refresh').focus()
      await page.keyboard.press('Tab')
      assert.equal(await page.evaluate(() => document.activeElement.innerText), '刷新', `${name}: Tab goes on along the log page`)
      await page.locator('aside a', { hasText: '我的证书' }).click()
      await page.getByTestId('cert-grid').waitFor()
      assert.equal(await page.locator('[data-filter="all"]').getAttribute('data-active'), 'true', name)
      assert.equal(await page.getByTestId('cert-card').count(), certs.length, name)
      assert.equal(await page.getByTestId(dialog).count(), 0, name)
    }
    assert.equal((await app.calls('delete_certificate')).length, 0)
    await expectClean(app)
  })

  it('draws the rows of a long list around the part in view, and every card as it scrolls into view', async () => {
    const many = Array.from({ length: 60 }, (_, i) => certificate(i + 1, `site-${i + 1}.example.com`, 'issued', 40 + (i % 40)))
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: many } } })
    const { page } = app
    await page.getByTestId('cert-grid').waitFor()
    assert.equal(await page.locator('[data-filter="all"]').innerText(), '全部 (60)')
    const drawn = () => page.getByTestId('cert-card').evaluateAll((cards) => cards.map((c) => Number(c.dataset.certId)))
    const atTop = await drawn()
    assert.equal(atTop[0], 1)
    assert.ok(atTop.length < 60, `${atTop.length} cards drawn`)
    const main = page.locator('main')
    const height = await main.evaluate((m) => m.scrollHeight)
    for (const [share, id] of [[0.5, 31], [1, 60]]) {
      await main.evaluate((m, s) => { m.scrollTop = s * (m.scrollHeight - m.clientHeight) }, share)
      const card = page.locator(`[data-cert-id="${id}"]`)
      await card.waitFor()
      // Drawn where the person looks, and the list as long as it was.
      const [box, view] = [await card.boundingBox(), await main.boundingBox()]
      assert.ok(box.y + box.height > view.y && box.y < view.y + view.height, `card ${id} in view`)
      assert.ok(Math.abs((await main.evaluate((m) => m.scrollHeight)) - height) < 200, 'the list keeps its height')
    }
    assert.equal(await page.locator('[data-cert-id="1"]').count(), 0)
    await expectClean(app)
  })

  it('renews, then the wizard shows that job', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      answers: {
        list_certificates: { value: certs },
        renew_now: { value: 'renew-1' },
        get_job_status: { value: { job_id: 'renew-1', state: 'running', stage: 'InputValidated', percent: 2, message: '开始续期', cert_id: 3, domain: 'seven.example.com' } },
      },
    })
    const { page } = app
    await page.getByTestId('cert-grid').waitFor()
    const card = page.locator('[data-cert-id="3"]')
    await card.hover()
    await card.getByRole('button', { name: '立即续期' }).click()
    await toast(page, 'info', '已开始为 seven.example.com 续期')
    await step(page, 3)
    assert.equal(await page.getByTestId('progress-text').innerText(), '开始续期')
    assert.equal(await page.getByTestId('progress-percent').innerText(), '2%')
    assert.deepEqual((await app.calls('renew_now'))[0].args, { id: 3 })
    assert.deepEqual((await app.calls('get_job_status'))[0].args, { jobId: 'renew-1' })
    await app.emit('acme://job-progress', { job_id: 'renew-1', stage: 'OrderCreated', percent: 24, message: '订单已创建' })
    await page.waitForFunction(() => document.querySelector('[data-testid="progress-percent"]').innerText === '24%')
    await expectClean(app)
  })
})

describe('DNS page', () => {
  it('says that the list could not be read, and reads it again on 重试', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/dns', answers: { list_providers: { refuse: { code: 'ERR_DB', message: 'x', detail: 'database is locked' } } } })
    const { page } = app
    const failed = page.getByTestId('provider-load-failed')
    await failed.waitFor()
    assert.equal(await failed.getByTestId('read-failure-reason').innerText(), '数据存储错误: 应用数据库读写异常（database is locked）（查看日志详情）')
    assert.equal(await page.getByText('尚未配置任何服务商，点击下方按钮添加').count(), 0)
    await app.answer('list_providers', { value: providers })
    await failed.getByRole('button', { name: '重试' }).click()
    await page.getByTestId('provider-item').first().waitFor()
    assert.equal(await failed.count(), 0)
    assert.equal(await page.getByTestId('provider-item').count(), 2)
    await expectClean(app)
  })

  it('checks the form and sends the config', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/dns', answers: { list_providers: { value: providers }, save_provider: { value: 9 }, test_provider: { value: { ok: false, message: 'Cloudflare 认证失败', detail: 'Invalid access token', zone: null } } } })
    const { page } = app
    await page.getByTestId('provider-item').first().waitFor()
    assert.match(await page.getByTestId('provider-item').first().innerText(), /已保存 2026-11-01/)

    assert.deepEqual(await page.locator('[data-add-kind]').allInnerTexts(), [
      '+ 添加阿里云 DNS\n使用 API 自动管理 TXT 记录',
      '+ 添加 DNSPod / 腾讯云\n使用 API 自动管理 TXT 记录',
      '+ 添加 Cloudflare\n使用 API 自动管理 TXT 记录',
    ])
    await page.locator('[data-add-kind="cloudflare"]').click()
    const form = page.getByTestId('provider-form')
    assert.equal(await form.locator('h2').innerText(), '添加 Cloudflare')
    assert.equal(await form.locator('[data-field="label"]').inputValue(), 'Cloudflare')
    assert.equal(await form.locator('[data-field="api_token"]').getAttribute('type'), 'password')
    await form.getByRole('button', { name: '保存' }).click()
    assert.equal(await page.getByTestId('form-messages').innerText(), '请填写 API Token（Zone:DNS:Edit 权限）')
    assert.equal((await app.calls('save_provider')).length, 0)
    await form.locator('[data-field="label"]').fill('  我的 CF  ')
    await form.locator('[data-field="api_token"]').fill('  tok  ')
    await form.getByRole('button', { name: '保存' }).click()
    await toast(page, 'success', '已保存')
    assert.deepEqual((await app.calls('save_provider'))[0].args, { cfg: { kind: 'cloudflare', label: '  我的 CF  ', config: { api_token: 'tok' } } })
    await page.getByTestId('provider-list').waitFor()

    // Editing keeps the stored secret: an empty secret field is not sent.
    await page.getByTestId('provider-item').first().getByRole('button', { name: '编辑' }).click()
    assert.equal(await form.locator('h2').innerText(), '编辑阿里云 DNS')
    assert.equal(await form.locator('[data-field="access_key_id"]').inputValue(), 'LTAIold')
    await form.locator('[data-field="access_key_secret"]').fill('   ')
    await form.getByRole('button', { name: '保存' }).click()
    await app.waitForCall('save_provider', 2)
    assert.deepEqual((await app.calls('save_provider'))[1].args, { cfg: { kind: 'aliyun', label: '旧账户', config: { access_key_id: 'LTAIold' }, id: 3 } })

    await page.getByTestId('provider-item').nth(1).getByRole('button', { name: '测试' }).click()
    await toast(page, 'error', 'Cloudflare 认证失败')
    assert.equal(await page.getByTestId('test-result').getAttribute('data-ok'), 'false')
    // The provider's own reason is shown with the message.
    assert.equal(await page.getByTestId('test-detail').innerText(), 'Invalid access token')
    await expectClean(app)
  })
})

describe('DNS page deletion', () => {
  it('names the TXT records a deleted provider left at the provider, until dismissed', async () => {
    const left = ['_acme-challenge.shop.example.com', '_acme-challenge.www.shop.example.com']
    const app = await openApp(env.browser.context, env.origin, { hash: '#/dns', answers: { list_providers: { value: providers }, delete_provider: { value: left } } })
    const { page } = app
    await page.getByTestId('provider-item').first().waitFor()
    await page.getByTestId('provider-item').nth(1).getByRole('button', { name: '删除' }).click()
    await page.getByTestId('confirm-dialog').getByRole('button', { name: '删除' }).click()
    await toast(page, 'success', '已删除')
    const box = page.getByTestId('records-left')
    await box.waitFor()
    assert.match(await box.innerText(), /「我的 CF」已删除，但以下 TXT 验证记录未能删除/)
    assert.deepEqual(await page.getByTestId('record-left').allInnerTexts(), left)
    assert.deepEqual((await app.calls('delete_provider'))[0].args, { id: 5 })
    assert.equal(await page.getByTestId('provider-item').count(), 1)
    await box.getByRole('button', { name: '知道了' }).click()
    await box.waitFor({ state: 'detached' })

    // A deletion that left nothing shows no such box.
    await app.answer('delete_provider', { value: [] })
    await page.getByTestId('provider-item').first().getByRole('button', { name: '删除' }).click()
    await page.getByTestId('confirm-dialog').getByRole('button', { name: '删除' }).click()
    await page.getByTestId('provider-item').first().waitFor({ state: 'detached' })
    assert.equal(await box.count(), 0)
    await expectClean(app)
  })
})

describe('DNS page key place', () => {
  const platform = (secretKeyPlace) => ({ value: { platform: 'linux', arch: 'x86_64', http01PrivilegeNote: '', certsDirTemplate: '', secretKeyPlace } })
  it('says where the key is: the keyring, or the key file with its path, read again after a save', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/dns', answers: { list_providers: { value: [] }, save_provider: { value: 9 }, get_platform_info: platform(null) } })
    const { page } = app
    const safety = page.getByTestId('key-safety')
    await page.locator('[data-key-place="none"]').waitFor()
    assert.match(await safety.innerText(), /系统密钥环（Linux Secret Service）可用时.*否则保存在仅当前用户可读的密钥文件中/)

    // The first save records the key: in this session, in the key file.
    const keyFile = '/home/ops/.config/com.zuvel.brevanto/master.key'
    await app.answer('get_platform_info', platform({ kind: 'key-file', path: keyFile }))
    await page.locator('[data-add-kind="cloudflare"]').click()
    await page.getByTestId('provider-form').locator('[data-field="api_token"]').fill('tok')
    await page.getByTestId('provider-form').getByRole('button', { name: '保存' }).click()
    await page.locator('[data-key-place="key-file"]').waitFor()
    assert.equal(await page.getByTestId('key-file-path').innerText(), keyFile)
    assert.doesNotMatch(await safety.innerText(), /Secret Service）中加密保存/)
    await expectClean(app)

    const keyring = await openApp(env.browser.context, env.origin, { hash: '#/dns', answers: { list_providers: { value: providers }, get_platform_info: platform({ kind: 'keyring', path: null }) } })
    await keyring.page.locator('[data-key-place="keyring"]').waitFor()
    assert.equal(
      await keyring.page.getByTestId('key-safety').innerText(),
      '您的 DNS API 密钥仅保存在本机系统安全存储（Windows DPAPI / macOS 钥匙串 / Linux Secret Service）中加密保存，仅在申请与续期时用于自动添加/删除 TXT 验证记录，不会上传到任何服务器，可放心使用。',
    )
    await expectClean(keyring)
  })
})

describe('settings page', () => {
  it('holds the backup limits', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      hash: '#/settings',
      answers: {
        export_backup_package: { value: { path: '/home/u/Downloads/ombri-backup.bak', leftOut: [] } },
        import_backup_package: { value: { certCount: 2, providerCount: 1, secretCount: 3, missingFiles: 0, createdAt: '2026-12-01T08:00:00Z', sourceHost: '', safetyDir: '/data/pre-import' } },
      },
    })
    const { page } = app
    await page.getByTestId('settings-form').waitFor()
    await page.getByRole('button', { name: '导出备份包' }).click()
    await page.getByTestId('export-pass').fill('1234567')
    await page.getByTestId('export-pass-again').fill('1234567')
    await page.getByRole('button', { name: '生成备份包' }).click()
    await toast(page, 'warn', '备份口令至少 8 位')
    await page.getByTestId('export-pass').fill('12345678')
    await page.getByRole('button', { name: '生成备份包' }).click()
    await toast(page, 'warn', '两次输入的口令不一致')
    await page.getByTestId('export-pass-again').fill('12345678')
    await page.getByRole('button', { name: '生成备份包' }).click()
    // Where the file is, and that its folder was opened, in one message.
    await toast(page, 'success', '备份包已生成于 /home/u/Downloads/ombri-backup.bak，已打开所在文件夹')
    assert.deepEqual((await app.calls('export_backup_package'))[0].args, { password: '12345678' })
    assert.deepEqual((await app.calls('open_path'))[0].args, { path: '/home/u/Downloads' })
    await page.getByTestId('export-panel').waitFor({ state: 'detached' })
    // No file manager: the file is still named, and the desktop's reason stands beneath.
    await app.answer('open_path', { refuse: { code: 'ERR_INTERNAL', message: '无法打开该文件夹或文件', detail: 'No application is registered as handling this file' } })
    await page.getByRole('button', { name: '导出备份包' }).click()
    await page.getByTestId('export-pass').fill('12345678')
    await page.getByTestId('export-pass-again').fill('12345678')
    await page.getByRole('button', { name: '生成备份包' }).click()
    const unopened = page.locator('[data-toast-type="warn"]', { hasText: '备份包已生成于 /home/u/Downloads/ombri-backup.bak，但无法打开所在文件夹' })
    await unopened.waitFor()
    assert.equal(await unopened.getByTestId('toast-detail').innerText(), 'No application is registered as handling this file')
    await app.answer('open_path', { value: null })
    // Rows the back end could not read are named beneath the warning that they are not in the file.
    await app.answer('export_backup_package', { value: { path: '/home/u/Downloads/ombri-backup.bak', leftOut: ['证书记录 2（b.test）无法读取，未放入备份', 'DNS 服务商记录 1 无法读取，未放入备份'] } })
    await page.getByRole('button', { name: '导出备份包' }).click()
    await page.getByTestId('export-pass').fill('12345678')
    await page.getByTestId('export-pass-again').fill('12345678')
    await page.getByRole('button', { name: '生成备份包' }).click()
    const leftOut = page.locator('[data-toast-type="warn"]', { hasText: '备份未包含 2 条无法读取的记录' })
    await leftOut.waitFor()
    assert.equal(await leftOut.getByTestId('toast-detail').innerText(), '证书记录 2（b.test）无法读取，未放入备份；DNS 服务商记录 1 无法读取，未放入备份')

    const choose = (size, name) => chooseBackupFile(page, size, name)
    await choose(67108865, 'big.bak')
    await toast(page, 'error', '备份文件过大（上限 64 MB）')
    assert.equal(await page.getByTestId('import-panel').count(), 0)
    await choose(67108864, 'exact.bak')
    await page.getByTestId('import-panel').waitFor()
    assert.equal(await page.getByTestId('import-file-name').innerText(), 'exact.bak')
    await choose(4, 'small.bak')
    await page.waitForFunction(() => document.querySelector('[data-testid="import-file-name"]').innerText === 'small.bak')
    await choose(4, 'small.bak')
    await page.getByRole('button', { name: '开始导入' }).click()
    await toast(page, 'warn', '请输入备份口令')
    await page.getByTestId('import-pass').fill('passphrase')
    await page.getByRole('button', { name: '开始导入' }).click()
    await page.getByTestId('confirm-dialog').getByRole('button', { name: '覆盖导入' }).click()
    await toast(page, 'success', '导入完成：2 张证书')
    assert.deepEqual((await app.calls('import_backup_package'))[0].args, { password: 'passphrase', data: '+vv8/Q==' })
    const result = page.getByTestId('import-result')
    assert.match(await result.innerText(), /已导入 2 张证书、1 个 DNS 服务商、3 条密钥/)
    assert.equal(await page.getByTestId('import-source').count(), 0)
    assert.equal(await page.getByTestId('import-missing').count(), 0)
    await expectClean(app)
  })

  it('tells assistive technology which of each two-way choice is chosen', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/settings' })
    const { page } = app
    await page.getByTestId('settings-form').waitFor()
    const pressed = (group) => page.getByTestId(group).getByRole('button', { pressed: true }).allInnerTexts()
    assert.deepEqual(await pressed('directory-choice'), ['测试环境（Staging）'])
    assert.deepEqual(await pressed('key-type'), ['RSA（推荐）'])
    assert.equal(await page.getByRole('group', { name: '证书密钥类型' }).count(), 1)
    await page.getByRole('button', { name: 'ECC（P-384）' }).click()
    await page.waitForFunction(() => document.querySelector('[data-testid="key-type"] [aria-pressed="true"]')?.innerText === 'ECC（P-384）')
    await page.getByTestId('directory-production').click()
    await page.waitForFunction(() => document.querySelector('[data-testid="directory-production"]').getAttribute('aria-pressed') === 'true')
    assert.deepEqual(await pressed('directory-choice'), ['正式环境（Production）'])
    await expectClean(app)
  })

  it('sends switches at once and the port only with 保存设置', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/settings', answers: { set_setting: { refuse: { code: 'ERR_INVALID_SETTING', message: 'x' } } } })
    const { page } = app
    await page.getByTestId('settings-form').waitFor()
    await page.locator('[data-setting="auto_renew"]').click()
    await toast(page, 'error', '设置项无效')
    assert.equal(await page.locator('[data-setting="auto_renew"]').isChecked(), true)
    assert.deepEqual((await app.calls('set_setting'))[0].args, { key: 'auto_renew', value: 'false' })
    await page.getByTestId('settings-port').fill('8080')
    await page.getByTestId('port-note').waitFor()
    assert.equal(await page.getByTestId('port-note').innerText(),
      '注意：Let\'s Encrypt 的 HTTP-01 验证始终访问 80 端口。当前端口非 80 时，请确保 80 端口已反向代理/转发到该端口，否则验证必然失败。')
    // The wizard's rule for the address: a wrong one is not sent, no address at all is.
    await page.getByTestId('settings-email').fill('not-an-email')
    await page.getByTestId('save-settings').click()
    await toast(page, 'warn', '邮箱格式不正确')
    assert.equal((await app.calls('set_settings')).length, 0)
    await page.getByTestId('settings-email').fill('  ')
    await page.getByTestId('save-settings').click()
    await toast(page, 'success', '设置已保存')
    assert.equal((await app.calls('set_settings'))[0].args.settings.http01_port, 8080)
    await expectClean(app)
  })
})

describe('log and about pages', () => {
  it('copies every loaded line whatever the filter', async () => {
    const lines = [
      { time: '10:00:02', level: 'ERROR', msg: '出错了' },
      { time: '10:00:01', level: 'INFO', msg: 'started' },
    ]
    const app = await openApp(env.browser.context, env.origin, { hash: '#/logs', answers: { get_logs: { value: lines } } })
    const { page } = app
    await page.getByTestId('log-line').first().waitFor()
    assert.deepEqual((await app.calls('get_logs'))[0].args, { limit: 500 })
    await page.locator('[data-level="ERROR"]').click()
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="log-line"]').length === 1)
    await page.getByRole('button', { name: '复制日志' }).click()
    await toast(page, 'success', '日志已复制，可直接粘贴反馈')
    assert.deepEqual((await app.calls('copy_to_clipboard'))[0].args, { text: '[10:00:02][ERROR] 出错了\n[10:00:01][INFO] started' })
    await page.getByRole('button', { name: '清空' }).click()
    await toast(page, 'success', '日志已清空')
    assert.match(await page.getByTestId('log-list').innerText(), /暂无日志/)
    await expectClean(app)
  })

  it('shows the version and a forced check', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/about' })
    const { page } = app
    await page.waitForFunction(() => document.querySelector('[data-testid="about-update"]')?.innerText === '已是最新版本')
    assert.equal(await page.getByTestId('about-version').innerText(), 'v0.1.11 · linux x86_64')
    assert.equal(await page.getByTestId('faq').count(), 12)
    await app.answer('check_update', { refuse: {} })
    await page.getByRole('button', { name: '检查更新' }).click()
    await page.waitForFunction(() => document.querySelector('[data-testid="about-update"]')?.innerText === '内部错误: 发生了未预期的错误（请查看日志并反馈）')
    assert.deepEqual((await app.calls('check_update')).at(-1).args, { force: true })
    await expectClean(app)
  })
})
