import { commandApi } from './api/commands.js'

function textOf(value) {
  return value instanceof Error ? value.message : String(value)
}

function report(msg) {
  // The log is best effort: a failure to write it must not raise another failure.
  commandApi.frontendLog('error', msg).catch(() => {})
}

export function installFailureCapture(app) {
  app.config.errorHandler = (err, _instance, where) => {
    console.error(err)
    report(`[Vue] ${where}: ${textOf(err)}`)
  }
  window.addEventListener('unhandledrejection', (event) => {
    report(`[promise] ${textOf(event.reason)}`)
  })
}
