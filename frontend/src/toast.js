import { reactive } from 'vue'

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
