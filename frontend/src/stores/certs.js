import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'

export const useCertsStore = defineStore('certs', {
  state: () => ({ certs: [], loading: false, error: null }),
  actions: {
    async fetchCerts() {
      this.loading = true
      this.error = null
      try {
        this.certs = await commandApi.listCertificates()
      } catch (err) {
        this.error = err.message
      } finally {
        this.loading = false
      }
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
