import { computed } from 'vue'
import { useCountdown } from './countdown.js'
import { coolDownKey, coolDownLeft } from './coolDownRules.js'
import { useJobStore } from './stores/job.js'

// The time left for `domain()` (a getter), from the failures this page saw, counting down once a
// second while there is any.
export function useCoolDown(domain) {
  const job = useJobStore()
  const failedAt = computed(() => job.failedAt[coolDownKey(domain())])
  return useCountdown(failedAt, coolDownLeft)
}
