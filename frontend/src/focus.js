// Where the keyboard's focus may go, and the one rule for moving it there when what had it is
// gone from the page.

const focusable =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

// The controls inside `root` that Tab can reach, in the page's order.
export function focusablesIn(root) {
  return [...root.querySelectorAll(focusable)].filter((el) => el.getClientRects().length > 0)
}

// Whether a key event is the Tab key, however the engine names it: on X11, Shift+Tab is the key
// symbol ISO_Left_Tab, which WebKitGTK hands the page with the key "Unidentified", the code "Tab"
// and the key code 9.
export const isTabKey = (event) => event.key === 'Tab' || event.code === 'Tab' || event.keyCode === 9

// Whether nothing of the page holds the focus: the control that had it was removed or hidden,
// and the focus fell to the page's body.
export const focusLost = () => !document.activeElement || document.activeElement === document.body || !document.activeElement.isConnected

// Gives the focus to the first control inside `root`, or to `root` itself when it has none.
export function focusFirstIn(root) {
  if (!root) return
  ;(focusablesIn(root)[0] ?? root).focus()
}
