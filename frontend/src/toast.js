import { reactive } from 'vue'
import { commandApi } from './api/commands.js'

// The shared list behind ToastHost, newest last. An item leaves when its time is up, or early
// when newer ones push it out of the bounded stack.
export const toastItems = reactive([])

// More would reach down over the page's controls; the newest are the ones that matter.
export const toastLimit = 3

let nextId = 1
const timers = new Map()

function drop(id) {
  clearTimeout(timers.get(id))
  timers.delete(id)
  const index = toastItems.findIndex((item) => item.id === id)
  if (index >= 0) toastItems.splice(index, 1)
}

// `options`: an action for a click (a function stands for it alone), a `detail` shown under the
// message in the system's own words, and a `key`: an item with the same key is replaced in place
// (a count that grows, one summary for many events), keeping its id.
function show(type, duration, message, options) {
  const { onClick, detail = null, key = null } = typeof options === 'function' ? { onClick: options } : (options ?? {})
  // The same words again (three clicks on the same button) renew the toast that says them
  // instead of stacking copies.
  const same =
    key !== null
      ? toastItems.find((item) => item.key === key)
      : toastItems.find((item) => item.type === type && item.message === message && item.detail === detail && !item.onClick && !onClick)
  if (same) toastItems.splice(toastItems.indexOf(same), 1)
  const id = same ? same.id : nextId++
  if (same) clearTimeout(timers.get(id))
  toastItems.push({ id, type, message, detail, key, onClick })
  timers.set(id, setTimeout(() => drop(id), duration))
  while (toastItems.length > toastLimit) drop(toastItems[0].id)
  return id
}

export const toast = {
  success: (message, options) => show('success', 3200, message, options),
  info: (message, options) => show('info', 3200, message, options),
  warn: (message, options) => show('warn', 5000, message, options),
  error: (message, options) => show('error', 5000, message, options),
}

// Whether the toast with that id is still shown.
export const toastShown = (id) => toastItems.some((item) => item.id === id)

// The text of a failed command for its error toast: the error's message, or the action's fixed
// text when the failure carries none.
export function failureText(err, fallback) {
  const message = err?.message
  return typeof message === 'string' && message !== '' ? message : fallback
}

// Copies `text` and says so: "{item}已复制", or "复制失败".
export async function copyWithToast(text, item) {
  try {
    await commandApi.copyToClipboard(text)
    toast.success(`${item}已复制`)
  } catch {
    toast.error('复制失败')
  }
}

// What a failed opening says: the back end's Chinese sentence, and the desktop's own reason
// (there may be no file manager at all) as the detail beneath it.
function openFailure(err) {
  if (!err?.reason) return { text: failureText(err, '打开失败'), detail: null }
  return { text: err.reason, detail: err.detail && err.detail !== err.reason ? err.detail : null }
}

// Opens a folder or file with the desktop's default handler, and says so when that fails.
export async function openWithToast(path) {
  try {
    await commandApi.openPath(path)
  } catch (err) {
    const { text, detail } = openFailure(err)
    toast.error(text, { detail })
  }
}

// One message for a file just written and the opening of a folder: where it is, and, when the
// folder could not be opened, that it could not, with the desktop's reason as the detail.
// `made` names the file ("部署包已生成于 …"), `place` the folder opened ("所在文件夹").
export async function announceWritten(made, folder, place) {
  try {
    await commandApi.openPath(folder)
    toast.success(`${made}，已打开${place}`)
  } catch (err) {
    const detail = err?.reason ? openFailure(err).detail : failureText(err, '') || null
    toast.warn(`${made}，但无法打开${place}`, { detail })
  }
}
