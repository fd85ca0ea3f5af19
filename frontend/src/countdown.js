import { computed, onBeforeUnmount, ref, watch } from 'vue'

// The milliseconds left by `leftAt(source.value, now)`, counting down once a second while there
// are any; a change of `source` (a ref or computed) reads the clock at once. The clock stops when
// nothing is left or the component goes.
export function useCountdown(source, leftAt) {
  const now = ref(Date.now())
  let timer = null
  const left = computed(() => leftAt(source.value, now.value))
  const stop = () => {
    if (timer !== null) clearInterval(timer)
    timer = null
  }
  watch(source, () => {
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
