import { onBeforeUnmount, ref, watch } from 'vue'

// How many dialogs are open. Toasts stand at the top right, where dialogs have their close
// buttons; while any dialog is open they move to the bottom edge, clear of its controls.
export const openDialogs = ref(0)

// Counts the calling component's dialog while `isOpen` gives true.
export function useDialogLayer(isOpen) {
  let counted = false
  const count = (open) => {
    if (open === counted) return
    counted = open
    openDialogs.value += open ? 1 : -1
  }
  watch(isOpen, (open) => count(Boolean(open)), { immediate: true })
  onBeforeUnmount(() => count(false))
}
