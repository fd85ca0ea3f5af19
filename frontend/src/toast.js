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

function show(type, duration, message, onClick) {
  // The same words again (three clicks on the same button) renew the toast that says them
  // instead of stacking copies.
  const same = toastItems.find((item) => item.type === type && item.message === message && !item.onClick && !onClick)
  if (same) toastItems.splice(toastItems.indexOf(same), 1)
  const id = same ? same.id : nextId++
  if (same) clearTimeout(timers.get(id))
  toastItems.push({ id, type, message, onClick })
  timers.set(id, setTimeout(() => drop(id), duration))
  while (toastItems.length > toastLimit) drop(toastItems[0].id)
  return id
}

export const toast = {
  success: (message, onClick) => show('success', 3200, message, onClick),
  info: (message, onClick) => show('info', 3200, message, onClick),
  warn: (message, onClick) => show('warn', 5000, message, onClick),
  error: (message, onClick) => show('error', 5000, message, onClick),
}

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

// The text of a failed opening: the back end says what could not be opened, with the desktop's
// own reason (there may be no file manager at all) in brackets.
export function openFailureText(err) {
  if (!err?.reason) return failureText(err, '打开失败')
  return err.detail ? `${err.reason}（${err.detail}）` : err.reason
}

// Opens a folder or file with the desktop's default handler, and says so when that fails.
export async function openWithToast(path) {
  try {
    await commandApi.openPath(path)
  } catch (err) {
    toast.error(openFailureText(err))
  }
}
