import { reactive } from 'vue'
import { commandApi } from './api/commands.js'

// The shared list behind ToastHost, newest last. Items leave only when their time is up.
export const toastItems = reactive([])

let nextId = 1

function show(type, duration, message, onClick) {
  const id = nextId++
  toastItems.push({ id, type, message, onClick })
  setTimeout(() => {
    const index = toastItems.findIndex((item) => item.id === id)
    if (index >= 0) toastItems.splice(index, 1)
  }, duration)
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
