import { nextTick, onBeforeUnmount, ref, watch } from 'vue'
import { focusFirstIn, focusablesIn, isTabKey } from './focus.js'

// How many dialogs are open. Toasts stand at the top right, where dialogs have their close
// buttons; while any dialog is open they move to the bottom edge, clear of its controls.
export const openDialogs = ref(0)

// The open dialogs that take the keyboard, the one on top last.
const layers = []

// Escape closes the dialog on top; Tab and Shift+Tab go round its controls and never reach the
// page behind it.
function onKeydown(event) {
  const top = layers[layers.length - 1]
  const root = top?.root()
  if (!root) return
  if (event.key === 'Escape') {
    event.preventDefault()
    event.stopPropagation()
    top.close()
    return
  }
  if (!isTabKey(event)) return
  const items = focusablesIn(root)
  if (items.length === 0) {
    event.preventDefault()
    return
  }
  const first = items[0]
  const last = items[items.length - 1]
  const inside = root.contains(document.activeElement)
  if (event.shiftKey && (!inside || document.activeElement === first)) {
    event.preventDefault()
    last.focus()
  } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
    event.preventDefault()
    first.focus()
  }
}

function push(layer) {
  if (layers.length === 0) document.addEventListener('keydown', onKeydown, true)
  layers.push(layer)
}

function pull(layer) {
  const index = layers.indexOf(layer)
  if (index >= 0) layers.splice(index, 1)
  if (layers.length === 0) document.removeEventListener('keydown', onKeydown, true)
}

// Counts the calling component's dialog while `isOpen` gives true. With `root` (a template
// ref of the dialog's element) and `close`, the open dialog also takes the keyboard: its first
// control gets the focus, Escape calls `close`, Tab stays inside it, and the focus goes back
// to where it was once the dialog closes.
export function useDialogLayer(isOpen, { root = null, close = null } = {}) {
  let counted = false
  let opener = null
  const layer = root && close ? { root: () => root.value, close } : null
  const count = (open) => {
    if (open === counted) return
    counted = open
    openDialogs.value += open ? 1 : -1
    if (!layer) return
    if (open) {
      opener = document.activeElement
      push(layer)
      nextTick(() => {
        const el = root.value
        if (counted && el && !el.contains(document.activeElement)) focusFirstIn(el)
      })
    } else {
      pull(layer)
      const back = opener
      opener = null
      if (back && back.isConnected && typeof back.focus === 'function') back.focus()
    }
  }
  watch(isOpen, (open) => count(Boolean(open)), { immediate: true })
  onBeforeUnmount(() => count(false))
}
