import { defineStore } from 'pinia'
import { commandApi } from '../api/commands.js'

export const useAppStore = defineStore('app', {
  state: () => ({ appInfo: null, platformInfo: null }),
  actions: {
    async init() {
      const [appInfo, platformInfo] = await Promise.all([commandApi.getAppInfo(), commandApi.getPlatformInfo()])
      this.appInfo = appInfo
      this.platformInfo = platformInfo
    },
  },
})
