// Subscriptions to the back end's events. The handler receives the payload only.
import { shellBridge } from './bridge.js'

// Outside the shell nothing emits events; subscriptions land on an in-page bus so pages behave
// the same, just without deliveries.
const pageBus = new Map()

function listenOnPageBus(name, handler) {
  if (!pageBus.has(name)) pageBus.set(name, new Set())
  pageBus.get(name).add(handler)
  return () => pageBus.get(name)?.delete(handler)
}

export async function listenEvent(name, handler) {
  const bridge = shellBridge()
  const stop = bridge === null ? listenOnPageBus(name, handler) : await bridge.listen(name, handler)
  return {
    unlisten: async () => {
      if (typeof stop === 'function') await stop()
    },
  }
}

export const onJobProgress = (handler) => listenEvent('acme://job-progress', handler)
export const onJobFinished = (handler) => listenEvent('acme://job-finished', handler)
export const onTxtNeeded = (handler) => listenEvent('acme://txt-needed', handler)
export const onCertsChanged = (handler) => listenEvent('certs://changed', handler)
export const onRenewalFailed = (handler) => listenEvent('renewal://failed', handler)
export const onRenewalRenewed = (handler) => listenEvent('renewal://renewed', handler)
export const onRenewalExpiring = (handler) => listenEvent('renewal://expiring', handler)
export const onRenewalCheckDone = (handler) => listenEvent('renewal://check-done', handler)
export const onUpdateProgress = (handler) => listenEvent('update://progress', handler)
export const onWindowShown = (handler) => listenEvent('window://shown', handler)
