import { commandApi, isDesktopShell } from './api/commands.js'
import { siteBase, siteSourceId } from './config.js'

export { repositoryUrl } from './config.js'

// Inside the shell the back end opens the address with the system; a plain browser gets a new
// window that cannot reach back into this page.
export async function openExternal(address) {
  if (isDesktopShell()) {
    await commandApi.openUrl(address)
    return
  }
  window.open(address, '_blank', 'noopener,noreferrer')
}

export function siteLink(placement, campaign, path) {
  let link = siteBase
  if (path) link += path.startsWith('/') ? path : `/${path}`
  return `${link}/?utm_source=${siteSourceId}&utm_medium=${encodeURIComponent(placement)}&utm_campaign=${encodeURIComponent(campaign)}`
}
