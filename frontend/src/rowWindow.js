import { computed, nextTick, onActivated, onBeforeUnmount, onDeactivated, ref, watch } from 'vue'

// A long list is drawn only in the rows around the visible part of its scroll box: a store of
// hundreds of certificates would otherwise cost the web process a card for each of them. Lists
// of up to `whole` items are drawn whole.
export const rowWindowRules = { whole: 24, overscanRows: 2, gap: 16, initialRowHeight: 176 }

// The rows [first, last) to draw of `count` items in rows of `perRow`, `rowHeight` pixels apart,
// when the list's top stands `viewTop` pixels above the top of a view `viewHeight` high (negative
// while the list starts below it), with `overscan` rows more on either side.
export function rowWindow({ count, perRow, rowHeight, viewTop, viewHeight, overscan }) {
  const rows = Math.ceil(count / perRow)
  if (rows === 0 || rowHeight <= 0) return { first: 0, last: rows }
  const first = Math.max(0, Math.floor(Math.max(0, viewTop) / rowHeight) - overscan)
  const last = Math.min(rows, Math.ceil(Math.max(0, viewTop + viewHeight) / rowHeight) + overscan)
  return { first: Math.min(first, last), last }
}

// The items of `list()` to draw in the grid `grid` (a template ref), `perRow` to a row, and the
// room the rows left out take above and below them. The grid scrolls inside the nearest <main>.
export function useRowWindow(list, grid, perRow) {
  const { whole, overscanRows, gap, initialRowHeight } = rowWindowRules
  const rowHeight = ref(initialRowHeight)
  const view = ref({ top: 0, height: 0 })
  let scroller = null

  const windowed = computed(() => list().length > whole)
  // The same rows give the same object, so that a scroll within a row draws nothing anew.
  const range = computed((previous) => {
    const next = windowed.value
      ? rowWindow({ count: list().length, perRow, rowHeight: rowHeight.value, viewTop: view.value.top, viewHeight: view.value.height || 1000, overscan: overscanRows })
      : { first: 0, last: Math.ceil(list().length / perRow) }
    return previous && previous.first === next.first && previous.last === next.last ? previous : next
  })
  const items = computed(() => (windowed.value ? list().slice(range.value.first * perRow, range.value.last * perRow) : list()))
  const padding = computed(() => {
    if (!windowed.value) return {}
    const rows = Math.ceil(list().length / perRow)
    return { paddingTop: `${range.value.first * rowHeight.value}px`, paddingBottom: `${(rows - range.value.last) * rowHeight.value}px` }
  })

  function measure() {
    const el = grid.value
    if (!el || !scroller) return
    const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top
    view.value = { top: -top, height: scroller.clientHeight }
  }
  // The rows drawn give the height of one: what they take, with the gaps between them.
  function learnRowHeight() {
    const el = grid.value
    const drawn = range.value.last - range.value.first
    if (!windowed.value || !el || drawn <= 0) return
    const style = getComputedStyle(el)
    const inner = el.clientHeight - parseFloat(style.paddingTop) - parseFloat(style.paddingBottom)
    const height = (inner + gap) / drawn
    if (height > 0 && Math.abs(height - rowHeight.value) > 1) rowHeight.value = height
  }
  const onScroll = () => measure()
  function attach() {
    scroller = grid.value?.closest('main') ?? null
    if (!scroller) return
    scroller.addEventListener('scroll', onScroll, { passive: true })
    window.addEventListener('resize', onScroll)
    measure()
  }
  function detach() {
    scroller?.removeEventListener('scroll', onScroll)
    window.removeEventListener('resize', onScroll)
    scroller = null
  }

  // The grid comes and goes with the list (a placeholder shows while it loads).
  watch(grid, () => {
    detach()
    if (grid.value) attach()
  }, { flush: 'post' })
  watch(items, () => nextTick(learnRowHeight), { flush: 'post' })
  onActivated(() => {
    detach()
    attach()
  })
  onDeactivated(detach)
  onBeforeUnmount(detach)

  return { items, padding }
}
