// The desktop shell injects `window.__OMBRI__` before the page's scripts run (see BRIDGE.md).

export function shellBridge() {
  if (typeof window === 'undefined' || window === null) return null
  const bridge = window.__OMBRI__
  return bridge && typeof bridge.invoke === 'function' ? bridge : null
}

export function isDesktopShell() {
  return shellBridge() !== null
}
