// Subscriptions to the back end's events. The handler receives the payload only.
import { shellBridge } from './bridge.js'
import contract from './contract.json'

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

// One helper per event of the back end's list (`contract.json`); a name the list does not hold
// stops the page from loading.
function on(name) {
  if (!contract.events.includes(name)) throw new Error(`the back end sends no event ${name}`)
  return (handler) => listenEvent(name, handler)
}

export const onJobProgress = on('acme://job-progress')
export const onJobFinished = on('acme://job-finished')
export const onTxtNeeded = on('acme://txt-needed')
export const onCertsChanged = on('certs://changed')
export const onRenewalFailed = on('renewal://failed')
export const onRenewalRenewed = on('renewal://renewed')
export const onRenewalExpiring = on('renewal://expiring')
export const onRenewalCheckDone = on('renewal://check-done')
export const onUpdateProgress = on('update://progress')
export const onWindowShown = on('window://shown')
