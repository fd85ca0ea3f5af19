import { failureText, toast } from './toast.js'

// One action behind a busy flag: nothing happens while it is set (a second click waits for the
// first one's answer); otherwise `flags` (one ref or several, the first being the guard) are
// set while `body` runs, and a failure shows as an error toast with the error's message, or
// with `fallback` when it carries none. Resolves true when `body` finished, false otherwise.
export async function busyAction(flags, fallback, body) {
  const all = Array.isArray(flags) ? flags : [flags]
  if (all[0].value) return false
  for (const flag of all) flag.value = true
  try {
    await body()
    return true
  } catch (err) {
    toast.error(failureText(err, fallback))
    return false
  } finally {
    for (const flag of all) flag.value = false
  }
}
