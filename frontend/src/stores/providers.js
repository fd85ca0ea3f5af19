import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'

export const useProvidersStore = defineStore('providers', {
  state: () => ({ providers: [], loading: false }),
  actions: {
    async fetchProviders() {
      this.loading = true
      try {
        this.providers = (await commandApi.listProviders()) ?? []
      } finally {
        this.loading = false
      }
    },
    // The provider is stored once `save_provider` answers; a failed list refresh after it does
    // not undo that, so its failure carries the new id (`savedId`) for the form to keep.
    async save(input) {
      const id = await commandApi.saveProvider(input)
      try {
        await this.fetchProviders()
      } catch (err) {
        throw Object.assign(err instanceof Error ? err : new Error(String(err)), { savedId: id })
      }
      return id
    },
    async remove(id) {
      await commandApi.deleteProvider(id)
      this.providers = this.providers.filter((p) => p.id !== id)
    },
    test(id) {
      return commandApi.testProvider(id)
    },
  },
})
