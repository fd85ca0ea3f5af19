// A stand-in for the shell's bridge: records every command, answers from a table of handlers
// and delivers events to the listeners the page registered.
export function installFakeBridge() {
  const calls = []
  const answers = new Map()
  const listeners = new Map()
  const bridge = {
    invoke(name, args) {
      calls.push({ name, args })
      const answer = answers.get(name)
      if (answer === undefined) return Promise.resolve(null)
      try {
        return Promise.resolve(typeof answer === 'function' ? answer(args) : answer)
      } catch (err) {
        return Promise.reject(err)
      }
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set())
      listeners.get(name).add(handler)
      return Promise.resolve(() => listeners.get(name).delete(handler))
    },
  }
  const win = new EventTarget()
  win.__OMBRI__ = bridge
  globalThis.window = win
  globalThis.document = Object.assign(new EventTarget(), { hidden: true })
  return {
    bridge,
    calls,
    answer(name, value) {
      answers.set(name, value)
    },
    refuse(name, refusal) {
      answers.set(name, () => {
        throw refusal
      })
    },
    emit(name, payload) {
      for (const handler of listeners.get(name) ?? []) handler(payload)
    },
    listenerCount(name) {
      return listeners.get(name)?.size ?? 0
    },
    named(name) {
      return calls.filter((c) => c.name === name)
    },
  }
}

export function removeFakeBridge() {
  delete globalThis.window
  delete globalThis.document
}

// Lets queued promise callbacks run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
