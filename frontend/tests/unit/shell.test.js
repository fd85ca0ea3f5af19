import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFailureCapture } from '../../src/failureCapture.js'
import { isTabKey } from '../../src/focus.js'
import { siteLink } from '../../src/links.js'
import { announceWritten, openWithToast, toast, toastItems, toastLimit, toastShown } from '../../src/toast.js'
import { clearOfMainAction } from '../../src/toastPlace.js'
import { sayRenewalFailed, sayRenewalRenewed } from '../../src/renewalNotices.js'
import { installFakeBridge, removeFakeBridge, settle } from './fakeBridge.js'

let fake
beforeEach(() => {
  fake = installFakeBridge()
})
afterEach(() => {
  removeFakeBridge()
  vi.useRealTimers()
})

describe('failure capture', () => {
  it('logs render errors with where they arose, and unhandled rejections', async () => {
    const app = { config: {} }
    installFailureCapture(app)
    const consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
    app.config.errorHandler(new Error('bad render'), null, 'render function')
    app.config.errorHandler('not an error', null, 'setup function')
    window.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: new Error('boom') }))
    window.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: 42 }))
    await settle()
    expect(consoleError).toHaveBeenCalledTimes(2)
    consoleError.mockRestore()
    expect(fake.named('frontend_log').map((c) => c.args)).toEqual([
      { level: 'error', msg: '[Vue] render function: bad render' },
      { level: 'error', msg: '[Vue] setup function: not an error' },
      { level: 'error', msg: '[promise] boom' },
      { level: 'error', msg: '[promise] 42' },
    ])
  })

  it('ignores a failure of the log itself', async () => {
    const app = { config: {} }
    installFailureCapture(app)
    fake.refuse('frontend_log', { code: 'ERR_INTERNAL' })
    const unhandled = vi.fn()
    process.on('unhandledRejection', unhandled)
    window.dispatchEvent(Object.assign(new Event('unhandledrejection'), { reason: new Error('x') }))
    await settle()
    process.off('unhandledRejection', unhandled)
    expect(unhandled).not.toHaveBeenCalled()
  })
})

describe('toast', () => {
  it.each([
    ['success', 3200],
    ['info', 3200],
    ['warn', 5000],
    ['error', 5000],
  ])('%s stays %d ms', (type, duration) => {
    vi.useFakeTimers()
    toast[type]('m')
    const item = toastItems.at(-1)
    expect(item).toMatchObject({ type, message: 'm' })
    vi.advanceTimersByTime(duration - 1)
    expect(toastItems).toContain(item)
    vi.advanceTimersByTime(1)
    expect(toastItems).not.toContain(item)
  })

  it('counts ids upwards', () => {
    const a = toast.info('a')
    const b = toast.info('b')
    expect(b).toBe(a + 1)
  })

  it('keeps a bounded stack: the oldest leave early, the same words renew their toast', () => {
    vi.useFakeTimers()
    toastItems.splice(0)
    for (const text of ['一', '二', '三', '四']) toast.error(text)
    expect(toastItems.map((t) => t.message)).toEqual(['二', '三', '四'])
    expect(toastLimit).toBe(3)

    // Three clicks on one button: one toast, moved to the end and timed from the last click.
    vi.advanceTimersByTime(4000)
    const id = toast.error('二')
    expect(toastItems.map((t) => t.message)).toEqual(['三', '四', '二'])
    expect(toastItems.at(-1).id).toBe(id)
    vi.advanceTimersByTime(1000)
    expect(toastItems.map((t) => t.message)).toEqual(['二'])
    vi.advanceTimersByTime(3999)
    expect(toastItems.map((t) => t.message)).toEqual(['二'])
    vi.advanceTimersByTime(1)
    expect(toastItems).toEqual([])

    // A toast with an action is its own: the same words with an action stack beside it.
    toast.warn('到期', () => {})
    toast.warn('到期', () => {})
    expect(toastItems.length).toBe(2)
    vi.advanceTimersByTime(5000)
    expect(toastItems).toEqual([])
    vi.useRealTimers()
  })
})

describe('toast details and keys', () => {
  it('keeps a detail beside the message, and one item per key with its id', () => {
    vi.useFakeTimers()
    toastItems.splice(0)
    toast.warn('无法打开', { detail: 'No application is registered' })
    expect(toastItems.at(-1)).toMatchObject({ message: '无法打开', detail: 'No application is registered', onClick: undefined })
    const first = toast.error('一', { key: 'k', onClick: () => {} })
    vi.advanceTimersByTime(4000)
    const again = toast.error('二', { key: 'k', onClick: () => {} })
    expect(again).toBe(first)
    expect(toastItems.filter((t) => t.key === 'k').map((t) => t.message)).toEqual(['二'])
    // Timed from the last replacement.
    vi.advanceTimersByTime(4999)
    expect(toastShown(first)).toBe(true)
    vi.advanceTimersByTime(1)
    expect(toastShown(first)).toBe(false)
    vi.useRealTimers()
  })
})

describe('one message for a written file and its folder', () => {
  const refusal = { code: 'ERR_INTERNAL', message: '无法打开该文件夹或文件', detail: 'No application is registered as handling this file' }
  it.each([
    { name: 'opened', answer: null, shown: { type: 'success', message: '备份包已生成于 /d/b.bak，已打开所在文件夹', detail: null } },
    { name: 'no file manager', refuse: refusal, shown: { type: 'warn', message: '备份包已生成于 /d/b.bak，但无法打开所在文件夹', detail: refusal.detail } },
    { name: 'a refusal without the desktop\'s words', refuse: { code: 'ERR_INTERNAL', message: '无法打开该文件夹或文件' }, shown: { type: 'warn', message: '备份包已生成于 /d/b.bak，但无法打开所在文件夹', detail: null } },
  ])('$name', async ({ answer, refuse, shown }) => {
    toastItems.splice(0)
    if (refuse) fake.refuse('open_path', refuse)
    else fake.answer('open_path', answer)
    await announceWritten('备份包已生成于 /d/b.bak', '/d', '所在文件夹')
    expect(fake.named('open_path').map((c) => c.args)).toEqual([{ path: '/d' }])
    expect(toastItems).toHaveLength(1)
    expect(toastItems[0]).toMatchObject(shown)
  })

  it('says a failed "打开" in Chinese, with the desktop\'s words beneath', async () => {
    toastItems.splice(0)
    fake.refuse('open_path', refusal)
    await openWithToast('/d')
    expect(toastItems[0]).toMatchObject({ type: 'error', message: '无法打开该文件夹或文件', detail: refusal.detail })
  })
})

describe('renewal failures', () => {
  it('join the toast still shown, and count afresh once it is gone', () => {
    vi.useFakeTimers()
    toastItems.splice(0)
    const open = () => {}
    const failed = (domain) => sayRenewalFailed({ domain, message: 'ERR_ACME_CONNECTION: 无法连接 ACME 服务' }, open)
    failed('a.example.com')
    expect(toastItems.map((t) => t.message)).toEqual(['续期失败：a.example.com（无法连接 ACME 服务）'])
    for (let n = 2; n <= 80; n++) failed(`c${n}.example.com`)
    expect(toastItems.map((t) => t.message)).toEqual(['80 张证书续期失败，最近一张：c80.example.com（无法连接 ACME 服务）'])
    expect(toastItems[0].onClick).toBe(open)
    vi.advanceTimersByTime(5000)
    expect(toastItems).toEqual([])
    failed('z.example.com')
    expect(toastItems.map((t) => t.message)).toEqual(['续期失败：z.example.com（无法连接 ACME 服务）'])
    vi.useRealTimers()
  })
})

describe('renewals that succeed', () => {
  it('join the toast still shown, as failures do', () => {
    vi.useFakeTimers()
    toastItems.splice(0)
    const renewed = (domain) => sayRenewalRenewed({ domain, expires_at: '2027-03-01T00:00:00+00:00' })
    renewed('a.example.com')
    expect(toastItems.map((t) => t.message)).toEqual(['证书续期成功：a.example.com（新到期日 2027-03-01）'])
    for (let n = 2; n <= 30; n++) renewed(`c${n}.example.com`)
    expect(toastItems.map((t) => t.message)).toEqual(['30 张证书续期成功，最近一张：c30.example.com（新到期日 2027-03-01）'])
    vi.advanceTimersByTime(5000)
    expect(toastItems).toEqual([])
    renewed('z.example.com')
    expect(toastItems.map((t) => t.message)).toEqual(['证书续期成功：z.example.com（新到期日 2027-03-01）'])
    vi.useRealTimers()
  })
})

describe('clearOfMainAction', () => {
  const column = { left: 704, right: 1024, top: 16 }
  const box = (left, top, width, height) => ({ left, top, width, height, right: left + width, bottom: top + height })
  it.each([
    ['under the column', box(900, 24, 120, 40), 72],
    ['reaching into it from the left', box(600, 24, 110, 40), 72],
    ['beside it', box(500, 24, 204, 40), null],
    ['above its top', box(900, 0, 120, 16), null],
    ['not drawn', box(0, 0, 0, 0), null],
  ])('%s', (_, action, top) => {
    expect(clearOfMainAction(column, action)).toBe(top)
  })
})

describe('siteLink', () => {
  it.each([
    [['sidebar', 'brand'], 'https://www.kelvra.example/?utm_source=ombri-desktop&utm_medium=sidebar&utm_campaign=brand'],
    [['home card', 'ov&ev', 'products/ov'], 'https://www.kelvra.example/products/ov/?utm_source=ombri-desktop&utm_medium=home%20card&utm_campaign=ov%26ev'],
    [['about', 'support', '/support'], 'https://www.kelvra.example/support/?utm_source=ombri-desktop&utm_medium=about&utm_campaign=support'],
  ])('%j', (args, link) => {
    expect(siteLink(...args)).toBe(link)
  })
})

describe('isTabKey', () => {
  // As the engines hand the keys to the page.
  it.each([
    ['Tab in Chromium and WebKit', { key: 'Tab', code: 'Tab', keyCode: 9, shiftKey: false }, true],
    ['Shift+Tab in Chromium', { key: 'Tab', code: 'Tab', keyCode: 9, shiftKey: true }, true],
    ['Shift+Tab on X11 in WebKitGTK (ISO_Left_Tab)', { key: 'Unidentified', code: 'Tab', keyCode: 9, shiftKey: true }, true],
    ['another unnamed key', { key: 'Unidentified', code: 'IntlRo', keyCode: 0, shiftKey: true }, false],
    ['Return', { key: 'Enter', code: 'Enter', keyCode: 13, shiftKey: false }, false],
    ['Escape', { key: 'Escape', code: 'Escape', keyCode: 27, shiftKey: false }, false],
  ])('%s', (_, event, expected) => {
    expect(isTabKey(event)).toBe(expected)
  })
})
