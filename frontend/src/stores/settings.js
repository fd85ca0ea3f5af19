import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'

export function initialSettings() {
  return {
    acme_directory: 'staging',
    contact_email: '',
    auto_renew: true,
    run_at_login: true,
    http01_port: 80,
    default_provider_id: null,
    cert_key_type: 'rsa',
    notify_expiring: true,
    notify_renew_success: true,
    notify_renew_failed: true,
  }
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
