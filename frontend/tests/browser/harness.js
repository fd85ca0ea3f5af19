// Serves the built page on loopback with its content security policy and drives it in Debian's
// Chromium, with a stand-in for the shell's bridge injected before the page's scripts run.
import { createServer } from 'node:http'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize, sep } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before } from 'node:test'
import assert from 'node:assert/strict'
import { chromium } from 'playwright-core'

export const distDir = fileURLToPath(new URL('../../../dist/', import.meta.url))
// The page's contract with the back end, written from the back end's tables: the stand-in
// refuses what the shell would refuse, and answers the settings of a fresh installation.
export const contract = JSON.parse(readFileSync(fileURLToPath(new URL('../../src/api/contract.json', import.meta.url)), 'utf8'))

const mimeTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
}

export function startServer() {
  if (!existsSync(join(distDir, 'index.html'))) throw new Error(`no built page in ${distDir}: run npm run build first`)
  const policy = readFileSync(join(distDir, 'csp.txt'), 'utf8').trim()
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname)
    const file = normalize(join(distDir, path === '/' ? 'index.html' : path))
    if (!file.startsWith(distDir.replace(/[\\/]$/, '') + sep) || !existsSync(file) || !mimeTypes[extname(file)]) {
      res.writeHead(404).end()
      return
    }
    const headers = { 'content-type': mimeTypes[extname(file)], 'cache-control': 'no-store' }
    if (extname(file) === '.html') headers['content-security-policy'] = policy
    res.writeHead(200, headers).end(readFileSync(file))
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }))
  })
}

export async function launchBrowser() {
  const userDataDir = mkdtempSync(join(tmpdir(), 'ombri-chromium-'))
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1040, height: 720 },
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  })
  return {
    context,
    close: async () => {
      await context.close()
      rmSync(userDataDir, { recursive: true, force: true })
    },
  }
}

// Runs in the page before its own scripts. `answers` maps a command to { value } or
// { refuse }; commands named in `deferred` wait until the test settles them; `commands` is the
// contract's table of commands and their argument keys.
function bridgeStandIn(config) {
  const listeners = new Map()
  const pending = new Map()
  const state = {
    calls: [],
    answers: config.answers,
    deferred: new Set(config.deferred),
    violations: [],
    emit(name, payload) {
      for (const handler of [...(listeners.get(name) ?? [])]) handler(payload)
    },
    listenerCount(name) {
      return listeners.get(name)?.size ?? 0
    },
    isPending(name) {
      return pending.has(name)
    },
    settle(name, outcome) {
      const waiter = pending.get(name)
      pending.delete(name)
      if ('refuse' in outcome) waiter.reject(outcome.refuse)
      else waiter.resolve(outcome.value)
    },
  }
  window.__test = state
  document.addEventListener('securitypolicyviolation', (e) => {
    state.violations.push(`${e.effectiveDirective} ${e.blockedURI}`)
  })
  window.__OMBRI__ = {
    invoke(name, args) {
      state.calls.push({ name, args: JSON.parse(JSON.stringify(args)) })
      // As the dispatcher of the test build: an unknown command, a missing key, a key the
      // command does not read or a record member the back end does not know is not delivered.
      const spec = config.commands[name]
      const missing = spec?.args.filter((key) => !spec.optional.includes(key) && !(key in args))
      const unknown = spec
        ? Object.entries(args ?? {}).flatMap(([key, value]) => {
            if (spec.args.length && !spec.args.includes(key)) return [key]
            const record = config.records[spec.records?.[key]]
            if (!record || typeof value !== 'object' || value === null || Array.isArray(value)) return []
            return Object.keys(value).filter((member) => !record.members.includes(member)).map((member) => `${key}.${member}`)
          })
        : []
      if (!spec || missing.length || unknown.length) {
        state.violations.push(`contract ${name} ${spec ? [...missing, ...unknown].join(',') : 'unknown'}`)
        return Promise.reject(`command ${name} could not be delivered`)
      }
      if (state.deferred.has(name)) return new Promise((resolve, reject) => pending.set(name, { resolve, reject }))
      const answer = state.answers[name]
      if (answer && 'refuse' in answer) return Promise.reject(answer.refuse)
      return Promise.resolve(answer === undefined ? null : answer.value)
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(handler)
      return Promise.resolve(() => {
        listeners.get(name).delete(handler)
      })
    },
  }
}

export const appInfo = { version: '0.1.11', platform: 'linux', arch: 'x86_64', name: 'Ombri 免费SSL证书管理工具', launchedByAutostart: false }

export function defaultAnswers() {
  return {
    get_app_info: { value: appInfo },
    get_platform_info: { value: { platform: 'linux', arch: 'x86_64', http01PrivilegeNote: '', certsDirTemplate: '' } },
    list_certificates: { value: [] },
    get_settings: { value: contract.settings_defaults },
    get_dismissed_update_version: { value: null },
    check_update: { value: { available: false, currentVersion: '0.1.11', latestVersion: '0.1.11', tagName: null, notes: null, publishedAt: null, asset: null, releasePage: 'https://github.com/brevanto/ombri/releases', source: 'github' } },
  }
}

// Opens the app with the stand-in and collects console errors and policy violations.
export async function openApp(context, origin, { answers = {}, deferred = [], hash = '#/' } = {}) {
  const page = await context.newPage()
  const consoleErrors = []
  page.on('console', (msg) => {
    // The browser asks for a favicon of its own accord; the page names none and the shell's
    // asset table holds none.
    if (msg.type() === 'error' && !msg.location().url.endsWith('/favicon.ico')) consoleErrors.push(msg.text())
  })
  page.on('pageerror', (err) => consoleErrors.push(String(err)))
  await page.addInitScript(bridgeStandIn, { answers: { ...defaultAnswers(), ...answers }, deferred, commands: contract.commands, records: contract.records })
  await page.goto(`${origin}/${hash}`)
  await page.locator('aside').waitFor()
  return {
    page,
    consoleErrors,
    calls: (name) => page.evaluate((n) => window.__test.calls.filter((c) => !n || c.name === n), name),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__test.emit(n, p), [name, payload]),
    violations: () => page.evaluate(() => window.__test.violations),
    answer: (name, outcome) => page.evaluate(([n, o]) => {
      window.__test.answers[n] = o
    }, [name, outcome]),
    waitForCall: (name, count = 1) =>
      page.waitForFunction(([n, c]) => window.__test.calls.filter((x) => x.name === n).length >= c, [name, count]),
    waitForListener: (name) => page.waitForFunction((n) => window.__test.listenerCount(n) > 0, name),
    settle: async (name, outcome) => {
      await page.waitForFunction((n) => window.__test.isPending(n), name)
      await page.evaluate(([n, o]) => window.__test.settle(n, o), [name, outcome])
    },
    store: (id, action, ...args) =>
      page.evaluate(
        ([i, a, rest]) => document.querySelector('#app').__vue_app__.config.globalProperties.$pinia._s.get(i)[a](...rest),
        [id, action, args],
      ),
  }
}

// One server and one browser for a test file; `env.origin` and `env.browser` once started.
export function servePageInBrowser() {
  const env = {}
  before(async () => {
    ;({ server: env.server, origin: env.origin } = await startServer())
    env.browser = await launchBrowser()
  })
  after(async () => {
    await env.browser?.close()
    env.server?.close()
  })
  return env
}

// Closes the page after checking that it broke no policy and logged no error.
export async function expectClean(app) {
  assert.deepEqual(await app.violations(), [], 'content security policy violations, or commands the shell would not deliver')
  assert.deepEqual(app.consoleErrors, [], 'console errors')
  await app.page.close()
}

// Waits for a toast of that kind holding the text.
export const toast = (page, type, text) => page.locator(`[data-toast-type="${type}"]`, { hasText: text }).first().waitFor()

// The page's clock from here on is the test's (the browser context's, so later pages share it),
// running on as usual until `waitOutCoolDown` jumps it forward. Call before the failure that
// starts the back end's cool-down.
export async function takeClock(page) {
  await page.clock.install()
  await page.clock.resume()
}

// Runs `body` with the page's timers moving only when the test moves them, the clock standing
// at `at` plus one second. The clock is the browser context's, so that of the pages of later
// tests too: it flows again afterwards, however `body` ends.
export async function withPausedClock(page, at, body) {
  await page.clock.install({ time: at })
  await page.clock.pauseAt(new Date(at.getTime() + 1000))
  try {
    await body()
  } finally {
    await page.clock.resume()
  }
}

// After a failed job the retry (`name`) waits for the back end's cool-down: it is offered, with
// the time left, only once the 10 minutes have passed.
export async function waitOutCoolDown(page, name) {
  const wait = page.getByTestId('retry-wait')
  await wait.waitFor()
  assert.match(await wait.innerText(), new RegExp(`^同一域名刚刚申请失败，(10 分 00|9 分 5\\d) 秒后可${name}$`))
  assert.equal(await page.getByRole('button', { name }).isDisabled(), true)
  await page.clock.fastForward(600_000)
  await wait.waitFor({ state: 'detached' })
  assert.equal(await page.getByRole('button', { name }).isEnabled(), true)
}

// Waits until the wizard shows step n.
export const step = (page, n) => page.waitForFunction((x) => document.querySelector('[data-testid="wizard"]')?.dataset.step === String(x), n)

// A `CertificateView` as list_certificates gives it.
export function certificate(id, domain, status, days, extra = {}) {
  return {
    id, domain, alt_names: [], challenge_type: 'http01', provider_id: null, directory: 'production', status,
    cert_chain_path: `/data/certs/${domain}/fullchain.pem`, private_key_path: `/data/certs/${domain}/privkey.pem`,
    issuer: 'Test CA', issued_at: '2026-12-01T00:00:00Z', expires_at: '2027-03-01T00:00:00Z', days_remaining: days,
    renew_after: '2027-01-30T00:00:00Z', last_renewal_at: null, last_error: null, order_url: null,
    renewal_job_id: null, queue_place: null, ...extra,
  }
}

// Hands the settings page's file input a file of `size` bytes. Files are made in the page, so
// that a 64 MiB one costs no transfer.
export function chooseBackupFile(page, size, name) {
  return page.evaluate(([n, s]) => {
    const input = document.querySelector('[data-testid="backup-file"]')
    const bytes = new Uint8Array(s)
    for (let i = 0; i < Math.min(s, 4); i++) bytes[i] = 250 + i
    const transfer = new DataTransfer()
    transfer.items.add(new File([bytes], n))
    input.files = transfer.files
    input.dispatchEvent(new Event('change', { bubbles: true }))
  }, [name, size])
}
