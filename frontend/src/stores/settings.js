import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'
import contract from '../api/contract.json'

// The settings of a fresh installation, as the back end's get_settings gives them.
export function initialSettings() {
  return structuredClone(contract.settings_defaults)
}

// `set_setting` takes every value as text.
export function settingText(value) {
  if (typeof value === 'boolean') return value ? 'true' : 'false'
  if (typeof value === 'number') return String(value)
  return value
}

export const useSettingsStore = defineStore('settings', {
  state: () => ({ settings: initialSettings(), loaded: false, error: null }),
  actions: {
    async fetchSettings() {
      try {
        this.settings = await commandApi.getSettings()
        this.loaded = true
        this.error = null
      } catch (err) {
        this.error = err.message
      }
    },
    async setKey(key, value) {
      await commandApi.setSetting(key, settingText(value))
      this.settings[key] = value
    },
    saveAll() {
      return commandApi.setSettings(this.settings)
    },
  },
})
