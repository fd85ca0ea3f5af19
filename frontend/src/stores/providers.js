import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'
import { readList } from './listRead.js'

export const useProvidersStore = defineStore('providers', {
  state: () => ({ providers: [], loading: false, error: null }),
  actions: {
    fetchProviders() {
      return readList(this, () => commandApi.listProviders(), (providers) => (this.providers = providers ?? []))
    },
    // The provider is stored once `save_provider` answers; a failed list refresh after it does
    // not undo that, so its failure carries the new id (`savedId`) for the form to keep.
    async save(input) {
      const id = await commandApi.saveProvider(input)
      const failure = await this.fetchProviders()
      if (failure) throw Object.assign(failure instanceof Error ? failure : new Error(String(failure)), { savedId: id })
      return id
    },
    // Gives the names of the TXT records that stayed at the provider: the deletion removes the
    // ones its credentials made first, and what it could not remove is left to the user.
    async remove(id) {
      const left = await commandApi.deleteProvider(id)
      this.providers = this.providers.filter((p) => p.id !== id)
      return Array.isArray(left) ? left : []
    },
    test(id) {
      return commandApi.testProvider(id)
    },
  },
})
