// Where the toast column starts so that it leaves the page's main action uncovered: `column`
// is the column's box at its own place (left, right, top in px), `action` the action's box.
// Null when the two do not meet (the action lies beside the column or above its top); else the
// top that puts the column `gap` px below the action.
export function clearOfMainAction(column, action, gap = 8) {
  const beside = action.right <= column.left || action.left >= column.right
  if (beside || action.bottom <= column.top || action.width === 0) return null
  return Math.ceil(action.bottom + gap)
}
