// How a store reads a list of the back end: `loading` while it runs and `error` null; on
// success `apply` takes the answer, on failure `error` holds the failure's message text and the
// list stays as it was, for the page to show beside it. Never rejects: resolves with the
// failure, or null when the list was read.
export async function readList(store, read, apply) {
  store.loading = true
  store.error = null
  try {
    apply(await read())
    return null
  } catch (err) {
    store.error = err?.message ?? String(err)
    return err
  } finally {
    store.loading = false
  }
}
