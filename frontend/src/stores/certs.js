import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'
import { readList } from './listRead.js'

// The reads of each store: the one in flight, the one asked for while it runs, the newest.
const readsOf = new WeakMap()

export const useCertsStore = defineStore('certs', {
  // `started` counts the reads begun, so that whoever shows a change told by an event can take a
  // read that began after it (`readSince`) instead of reading the whole list once more.
  state: () => ({ certs: [], loading: false, error: null, started: 0 }),
  actions: {
    // Reads the list. Asked while a read runs, it reads once more after that one, since the
    // change that led to the ask may have come after the answer was made; every ask until then
    // shares that one read.
    fetchCerts() {
      if (!readsOf.has(this)) readsOf.set(this, { current: null, next: null, newest: Promise.resolve() })
      const reads = readsOf.get(this)
      if (reads.current) {
        reads.next ??= reads.current.then(() => {
          reads.next = null
          return this.fetchCerts()
        })
        return reads.next
      }
      this.started++
      const read = readList(this, () => commandApi.listCertificates(), (certs) => (this.certs = certs)).then(() => {
        reads.current = null
      })
      reads.current = read
      reads.newest = read
      return read
    },
    // The list as a read begun after `mark` (a value of `started`) gave it: that read when there
    // is one, else a new one.
    readSince(mark) {
      if (typeof mark === 'number' && this.started > mark) return readsOf.get(this).newest
      return this.fetchCerts()
    },
    async remove(id) {
      await commandApi.deleteCertificate(id)
      this.certs = this.certs.filter((cert) => cert.id !== id)
    },
    renew(id) {
      return commandApi.renewNow(id)
    },
  },
})

// A certificate's folder: its chain path without the last component (a path without a
// separator stays whole).
export function certFolder(chainPath) {
  const path = chainPath ?? ''
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return cut >= 0 ? path.slice(0, cut) : path
}
