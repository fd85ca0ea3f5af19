import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFailureCapture } from '../../src/failureCapture.js'
import { isTabKey } from '../../src/focus.js'
import { siteLink } from '../../src/links.js'
import { toast, toastItems, toastLimit } from '../../src/toast.js'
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
