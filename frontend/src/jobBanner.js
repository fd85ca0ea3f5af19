import { computed } from 'vue'
import { useRoute } from 'vue-router'
import { useJobStore } from './stores/job.js'

// The running-job banner shows while a followed job runs, on every page but the wizard, which
// shows the job itself. The toasts start below its strip while it is there.
export function useJobBannerShown() {
  const job = useJobStore()
  const route = useRoute()
  return computed(() => job.running && route.path !== '/wizard')
}
