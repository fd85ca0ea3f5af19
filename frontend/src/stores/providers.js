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
    async save(input) {
      const id = await commandApi.saveProvider(input)
      await this.fetchProviders()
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
