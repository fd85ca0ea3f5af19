import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'
import { onUpdateProgress, onWindowShown } from '../api/events.js'

export const useUpdateStore = defineStore('update', {
  state: () => ({
    phase: 'idle',
    info: null,
    progress: { received: 0, total: 0 },
    errorMessage: '',
    installerPath: null,
    dismissedVersion: null,
    promptVisible: false,
    initialised: false,
  }),
  getters: {
    percent: (state) => {
      const { received, total } = state.progress
      return total > 0 ? Math.min(100, Math.round((received / total) * 100)) : 0
    },
  },
  actions: {
    async init() {
      if (this.initialised) return
      this.initialised = true
      try {
        this.dismissedVersion = await commandApi.getDismissedUpdateVersion()
      } catch {
        this.dismissedVersion = null
      }
      onUpdateProgress((payload) => {
        this.progress = payload
      }).catch(() => {})
    },
    async check(force = false) {
      this.phase = 'checking'
      this.errorMessage = ''
      let answer
      try {
        answer = await commandApi.checkUpdate(force)
      } catch (err) {
        this.phase = 'error'
        this.errorMessage = err.message
        throw err
      }
      // A release that merely repeats the running version is no update.
      const available = answer.available === true && answer.latestVersion !== answer.currentVersion
      this.info = { ...answer, available }
      if (available) {
        this.phase = 'available'
        if (force || this.dismissedVersion !== answer.latestVersion) this.promptVisible = true
      } else {
        this.phase = 'up-to-date'
      }
    },
    // After an autostart the window stays hidden; the first check waits until the user can see
    // the window, whichever sign of that comes first.
    checkWhenVisible() {
      let fired = false
      let stopShown = null
      const onFocus = () => trigger()
      const onVisibility = () => {
        if (!document.hidden) trigger()
      }
      const trigger = () => {
        if (fired) return
        fired = true
        window.removeEventListener('focus', onFocus)
        document.removeEventListener('visibilitychange', onVisibility)
        if (stopShown) stopShown.unlisten().catch(() => {})
        this.check(false).catch(() => {})
      }
      window.addEventListener('focus', onFocus)
      document.addEventListener('visibilitychange', onVisibility)
      onWindowShown(() => trigger())
        .then((subscription) => {
          if (fired) subscription.unlisten().catch(() => {})
          else stopShown = subscription
        })
        .catch(() => {})
    },
    async dismiss() {
      const version = this.info?.latestVersion
      if (version) {
        this.dismissedVersion = version
        this.promptVisible = false
        await commandApi.dismissUpdate(version).catch(() => {})
      }
      this.promptVisible = false
    },
    closePrompt() {
      this.promptVisible = false
    },
    async download() {
      // Without an installer for this platform there is nothing to download.
      if (!this.info?.available || !this.info.asset) return
      this.phase = 'downloading'
      this.progress = { received: 0, total: 0 }
      this.errorMessage = ''
      try {
        this.installerPath = await commandApi.downloadUpdate()
        this.phase = 'downloaded'
      } catch (err) {
        this.phase = 'available'
        this.errorMessage = err?.code === 'ERR_CANCELED' ? '' : err.message
      }
    },
    async cancelDownload() {
      await commandApi.cancelUpdateDownload().catch(() => {})
    },
    async install() {
      if (!this.installerPath) return
      this.phase = 'installing'
      this.errorMessage = ''
      try {
        await commandApi.installUpdate(this.installerPath)
      } catch (err) {
        this.phase = 'downloaded'
        this.errorMessage = err.message
      }
    },
  },
})
