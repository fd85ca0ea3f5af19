// The pages by keyboard and for assistive technology, in Chromium with the bridge stand-in: every
// field and dialog has a name of its own, the log list is reached and scrolled by keys, the focus
// goes somewhere sensible when what held it goes away, and a card's issuer keeps to one line.
import { describe, it } from 'node:test'
import assert from 'node:assert/strict'
import { certificate, chooseBackupFile, expectClean, openApp, servePageInBrowser, step, toast } from './harness.js'

const env = servePageInBrowser()

const certs = [
  certificate(1, 'one.example.com', 'issued', 60),
  certificate(2, 'two.example.com', 'issued', 50),
  certificate(3, 'three.example.com', 'issued', 40),
]
const providers = [{ id: 5, kind: 'cloudflare', label: '我的 CF', config: {}, enabled: true, created_at: '2026-11-02 10:00:00' }]
const logLines = Array.from({ length: 300 }, (_, i) => ({ time: `10:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}`, level: 'INFO', msg: `line ${i}` }))
const update = {
  available: true, currentVersion: '0.1.11', latestVersion: '0.2.0', tagName: 'v0.2.0', notes: '修复若干问题', publishedAt: null,
  asset: { name: 'Ombri-0.2.0-setup.exe', url: 'https://a.example/x', size: 5242880, sha256: null },
  releasePage: 'https://github.com/brevanto/ombri/releases/tag/v0.2.0', source: 'github',
}

// What a name is computed from, as Chromium's accessibility tree says: the first source that gave
// a value.
const nameSource = (node) => node?.name?.sources?.find((s) => s.value && !s.superseded)

// The fields and dialogs shown now that assistive technology gets without a name, or with only
// their example text as one, each described by its test id or its opening tag; and how many were
// looked at.
async function unnamed(page) {
  const cdp = await page.context().newCDPSession(page)
  const selector = 'input:not([type="hidden"]), select, textarea, [role="dialog"], [role="alertdialog"], [role="log"]'
  const count = await page.evaluate((s) => document.querySelectorAll(s).length, selector)
  const faults = []
  let looked = 0
  for (let i = 0; i < count; i++) {
    const { result } = await cdp.send('Runtime.evaluate', { expression: `document.querySelectorAll(${JSON.stringify(selector)})[${i}]` })
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false })
    const node = nodes[0]
    // Not rendered (a file input behind its button, say): nothing to name.
    if (!node || node.ignored) continue
    looked++
    const source = nameSource(node)
    if (!node.name?.value?.trim() || !source || source.type === 'placeholder') {
      faults.push(await page.evaluate(([s, n]) => {
        const el = document.querySelectorAll(s)[n]
        return el.dataset.testid ?? el.outerHTML.slice(0, el.outerHTML.indexOf('>') + 1)
      }, [selector, i]))
    }
  }
  await cdp.detach()
  return { faults, looked }
}

describe('names', () => {
  it('are given to every field and dialog of every page', async () => {
    const app = await openApp(env.browser.context, env.origin, {
      answers: {
        list_certificates: { value: certs },
        list_providers: { value: providers },
        get_usage_guide: { value: '指引' },
        get_logs: { value: logLines.slice(0, 5) },
        check_update: { value: update },
      },
    })
    const { page } = app
    const faults = {}
    const looked = {}
    const look = async (where) => {
      const found = await unnamed(page)
      if (found.faults.length) faults[where] = found.faults
      looked[where] = found.looked
    }
    const go = async (text) => page.locator('aside a', { hasText: text }).click()

    // The update prompt comes first, over the certificates page.
    await page.getByTestId('update-prompt').waitFor()
    await look('更新提示')
    await page.getByRole('button', { name: '稍后提醒' }).click()
    await page.getByTestId('update-veil').waitFor({ state: 'detached' })

    await page.getByTestId('cert-grid').waitFor()
    await look('我的证书')
    await page.locator('[data-cert-id="1"]').click()
    await page.getByTestId('cert-detail').waitFor()
    await look('证书详情')
    await page.keyboard.press('Escape')
    await page.locator('[data-cert-id="1"]').hover()
    await page.locator('[data-cert-id="1"]').getByRole('button', { name: '删除' }).click()
    await page.getByTestId('confirm-dialog').waitFor()
    await look('删除确认')
    await page.keyboard.press('Escape')

    await go('申请证书')
    await step(page, 0)
    await look('申请：域名')
    await page.getByTestId('domain-input').fill('shop.example.com')
    await page.getByRole('button', { name: '下一步' }).click()
    await step(page, 1)
    await page.getByTestId('provider-row').waitFor()
    await look('申请：验证方式')
    await page.getByRole('button', { name: '下一步' }).click()
    await step(page, 2)
    await look('申请：确认信息')
    await page.getByTestId('environment-card').click()
    await page.getByTestId('production-confirm').waitFor()
    await look('正式环境确认')
    await page.keyboard.press('Escape')

    await go('DNS')
    await page.getByTestId('provider-item').waitFor()
    await look('DNS 服务商')
    for (const kind of ['aliyun', 'dnspod', 'cloudflare']) {
      await page.locator(`[data-add-kind="${kind}"]`).click()
      await page.getByTestId('provider-form').waitFor()
      await look(`DNS 服务商表单 ${kind}`)
      await page.getByRole('button', { name: '取消' }).click()
    }
    await page.getByTestId('provider-item').getByRole('button', { name: '删除' }).click()
    await page.getByTestId('confirm-dialog').waitFor()
    await look('服务商删除确认')
    await page.keyboard.press('Escape')

    await go('设置')
    await page.getByTestId('settings-form').waitFor()
    await look('设置')
    await page.getByRole('button', { name: '导出备份包' }).click()
    await page.getByTestId('export-panel').waitFor()
    await look('设置：导出备份包')
    await chooseBackupFile(page, 16, 'ombri-backup.ombk')
    await page.getByTestId('import-panel').waitFor()
    await look('设置：导入备份包')
    await page.getByTestId('import-pass').fill('passphrase')
    await page.getByRole('button', { name: '开始导入' }).click()
    await page.getByTestId('confirm-dialog').waitFor()
    await look('导入确认')
    await page.keyboard.press('Escape')

    await go('日志')
    await page.getByTestId('log-line').first().waitFor()
    await look('应用日志')
    await go('关于')
    await page.getByTestId('check-update').waitFor()
    await look('关于')

    assert.deepEqual(faults, {})
    // Each page and dialog had what it shows looked at: the certificates, providers and about
    // pages have no field; the settings page its port, e-mail and five switches.
    assert.deepEqual(
      Object.entries(looked).filter(([, n]) => n === 0).map(([where]) => where),
      ['我的证书', 'DNS 服务商', '关于'],
    )
    assert.equal(looked['设置'], 7)
    await expectClean(app)
  })
})

describe('the log list', () => {
  it('is reached by Tab, named, and scrolled by Down, Page Down and End', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/logs', answers: { get_logs: { value: logLines } } })
    const { page } = app
    const list = page.getByTestId('log-list')
    await page.getByTestId('log-line').first().waitFor()
    assert.equal(await page.getByRole('log', { name: '应用日志' }).count(), 1)
    // From the last filter button, Tab goes into the list.
    await page.locator('[data-level]').last().focus()
    await page.keyboard.press('Tab')
    assert.equal(await list.evaluate((l) => document.activeElement === l), true)
    const top = () => list.evaluate((l) => l.scrollTop)
    assert.equal(await top(), 0)
    await page.keyboard.press('ArrowDown')
    await page.waitForFunction(() => document.querySelector('[data-testid="log-list"]').scrollTop > 0)
    const afterDown = await top()
    await page.keyboard.press('PageDown')
    await page.waitForFunction((t) => document.querySelector('[data-testid="log-list"]').scrollTop > t, afterDown)
    await page.keyboard.press('End')
    await page.waitForFunction(() => {
      const l = document.querySelector('[data-testid="log-list"]')
      return l.scrollTop + l.clientHeight >= l.scrollHeight - 1
    })
    await expectClean(app)
  })
})

// Deletes a certificate by keyboard: Return on its card's 删除, then Tab to the dialog's 删除 and
// Return.
async function deleteByKeys(page, id, domain) {
  await page.locator(`[data-cert-id="${id}"] [data-testid="cert-delete"]`).focus()
  await page.keyboard.press('Enter')
  await page.getByTestId('confirm-dialog').waitFor()
  await page.keyboard.press('Tab')
  await page.keyboard.press('Enter')
  await toast(page, 'success', `已删除 ${domain} 的记录`)
  await page.locator(`[data-cert-id="${id}"]`).waitFor({ state: 'detached' })
}

describe('the focus', () => {
  it('goes to the card in the deleted one\'s place, then to the list, after a delete by keyboard', async () => {
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: certs.slice(0, 2) } } })
    const { page } = app
    await page.getByTestId('cert-grid').waitFor()
    const focused = () => page.evaluate(() => {
      const el = document.activeElement
      return [el.closest('[data-cert-id]')?.dataset.certId ?? null, el.dataset.testid ?? el.innerText.trim()]
    })
    await deleteByKeys(page, 1, 'one.example.com')
    await page.waitForFunction(() => document.activeElement !== document.body)
    assert.deepEqual(await focused(), ['2', '详情'])
    await deleteByKeys(page, 2, 'two.example.com')
    await page.getByTestId('cert-empty').waitFor()
    await page.waitForFunction(() => document.activeElement !== document.body)
    assert.equal(await page.evaluate(() => document.querySelector('[data-testid="cert-list"]').contains(document.activeElement)), true)
    assert.deepEqual(await focused(), [null, '立即申请'])
    await expectClean(app)
  })

  it('goes to the list itself when a filter leaves no card in the deleted one\'s place', async () => {
    const soon = certificate(9, 'soon.example.com', 'issued', 5)
    const app = await openApp(env.browser.context, env.origin, { answers: { list_certificates: { value: [soon, certs[0]] } } })
    const { page } = app
    await page.locator('[data-filter="expiring"]').click()
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="cert-card"]').length === 1)
    await deleteByKeys(page, 9, 'soon.example.com')
    await page.waitForFunction(() => document.activeElement === document.querySelector('[data-testid="cert-list"]'))
    assert.equal(await page.getByRole('region', { name: '我的证书' }).count(), 1)
    await expectClean(app)
  })

  it('goes to the provider form\'s first field when it opens', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/dns', answers: { list_providers: { value: providers } } })
    const { page } = app
    await page.getByTestId('provider-item').waitFor()
    for (const opener of [page.locator('[data-add-kind="aliyun"]'), page.getByTestId('provider-item').getByRole('button', { name: '编辑' })]) {
      await opener.focus()
      await page.keyboard.press('Enter')
      await page.getByTestId('provider-form').waitFor()
      await page.waitForFunction(() => document.activeElement?.dataset.field === 'label')
      await page.getByRole('button', { name: '取消' }).click()
      await page.getByTestId('provider-list').waitFor()
    }
    await expectClean(app)
  })

  it('goes to the first control of each step the wizard moves to', async () => {
    const app = await openApp(env.browser.context, env.origin, { hash: '#/wizard', answers: { list_providers: { value: providers } } })
    const { page } = app
    await step(page, 0)
    await page.getByTestId('domain-input').fill('shop.example.com')
    const next = async () => {
      await page.getByRole('button', { name: '下一步' }).focus()
      await page.keyboard.press('Enter')
    }
    const focusedId = () => page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.tagName)
    await next()
    await step(page, 1)
    await page.waitForFunction(() => document.activeElement !== document.body)
    assert.equal(await focusedId(), 'card-http01')
    await next()
    await step(page, 2)
    await page.waitForFunction(() => document.activeElement !== document.body)
    assert.equal(await focusedId(), 'email-input')
    // And back.
    await page.getByRole('button', { name: '上一步' }).focus()
    await page.keyboard.press('Enter')
    await step(page, 1)
    await page.waitForFunction(() => document.activeElement !== document.body)
    assert.equal(await focusedId(), 'card-http01')
    await expectClean(app)
  })
})

describe("a card's issuer", () => {
  it('keeps to one line at 860×600, cut with an ellipsis and whole on hover', async () => {
    const issuer = '(STAGING) Counterfeit Cashew R10 Intermediate Certification Authority'
    const app = await openApp(env.browser.context, env.origin, {
      answers: { list_certificates: { value: [certificate(1, 'one.example.com', 'issued', 60, { issuer }), certificate(2, 'two.example.com', 'issued', 50, { challenge_type: 'dns01', issuer })] } },
    })
    const { page } = app
    await page.setViewportSize({ width: 860, height: 600 })
    await page.getByTestId('cert-grid').waitFor()
    for (const chip of await page.getByTestId('cert-issuer').all()) {
      const shape = await chip.evaluate((c) => {
        const range = document.createRange()
        range.selectNodeContents(c)
        const style = getComputedStyle(c)
        return {
          lines: new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size,
          cut: c.scrollWidth > c.clientWidth,
          ellipsis: style.textOverflow,
          inside: c.getBoundingClientRect().right <= c.closest('[data-testid="cert-card"]').getBoundingClientRect().right,
        }
      })
      assert.deepEqual(shape, { lines: 1, cut: true, ellipsis: 'ellipsis', inside: true })
      assert.equal(await chip.getAttribute('title'), issuer)
    }
    await expectClean(app)
  })
})
