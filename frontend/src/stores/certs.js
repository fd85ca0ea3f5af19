import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'
import { readList } from './listRead.js'

export const useCertsStore = defineStore('certs', {
  state: () => ({ certs: [], loading: false, error: null }),
  actions: {
    async fetchCerts() {
      await readList(this, () => commandApi.listCertificates(), (certs) => (this.certs = certs))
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
