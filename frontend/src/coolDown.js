import { computed, onBeforeUnmount, ref, watch } from 'vue'
import { coolDownKey, coolDownLeft } from './coolDownRules.js'
import { useJobStore } from './stores/job.js'

// The time left for `domain()` (a getter), from the failures this page saw, counting down once a
// second while there is any; the clock stops when the wait ends or the component goes.
export function useCoolDown(domain) {
  const job = useJobStore()
  const now = ref(Date.now())
  let timer = null
  const failedAt = computed(() => job.failedAt[coolDownKey(domain())])
  const left = computed(() => coolDownLeft(failedAt.value, now.value))
  const stop = () => {
    if (timer !== null) clearInterval(timer)
    timer = null
  }
  watch(failedAt, () => {
    now.value = Date.now()
  })
  watch(
    left,
    (ms) => {
      if (ms > 0 && timer === null) timer = setInterval(() => (now.value = Date.now()), 1000)
      else if (ms === 0) stop()
    },
    { immediate: true },
  )
  onBeforeUnmount(stop)
  return left
}
