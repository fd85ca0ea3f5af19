// The one road from the page to the back end: every command goes through `callCommand`, and
// pages and stores reach it only through `commandApi`.
import { shellBridge } from './bridge.js'
import contract from './contract.json'
import { toAppError } from './errors.js'
import { knownMembers } from './records.js'

export { isDesktopShell } from './bridge.js'
export { errorTable, errorInfo, AppError, toAppError } from './errors.js'

export async function callCommand(name, args) {
  const bridge = shellBridge()
  if (bridge === null) {
    // Opened in a plain browser there is no back end to answer; the refusal takes the same
    // form as one of the shell's own undeliverable commands.
    throw toAppError(`desktop shell bridge unavailable: ${name}`)
  }
  let result
  try {
    result = await bridge.invoke(name, args ?? {})
  } catch (refusal) {
    throw toAppError(refusal)
  }
  return result === undefined ? null : result
}

// One method of `commandApi`: its values become the arguments in the order of the command's row
// in the back end's table (`contract.json`, written from it), a value left out taking its
// default; a record argument may name only the record's members (`records.js`). A command the
// table does not hold stops the page from loading, so that a rename on one side fails at once.
function method(name, ...defaults) {
  if (!Object.hasOwn(contract.commands, name)) throw new Error(`the back end has no command ${name}`)
  const { args: keys, records = {} } = contract.commands[name]
  const value = (key, given) => (Object.hasOwn(records, key) ? knownMembers(records[key], given) : given)
  return async (...values) =>
    callCommand(name, Object.fromEntries(keys.map((key, i) => [key, value(key, values[i] === undefined ? defaults[i] : values[i])])))
}

export const commandApi = {
  getAppInfo: method('get_app_info'),
  getPlatformInfo: method('get_platform_info'),
  probePort80: method('probe_port80'),
  openPath: method('open_path'),
  openUrl: method('open_url'),
  copyToClipboard: method('copy_to_clipboard'),
  getLogs: method('get_logs', 300),
  clearLogs: method('clear_logs'),
  frontendLog: method('frontend_log'),
  getSettings: method('get_settings'),
  setSetting: method('set_setting'),
  setSettings: method('set_settings'),
  listCertificates: method('list_certificates'),
  getCertificate: method('get_certificate'),
  deleteCertificate: method('delete_certificate'),
  getUsageGuide: method('get_usage_guide'),
  exportDeployPackage: method('export_deploy_package'),
  renewNow: method('renew_now'),
  checkRenewals: method('check_renewals', false),
  iisStatus: method('iis_status'),
  iisDeployCert: method('iis_deploy_cert'),
  listProviders: method('list_providers'),
  saveProvider: method('save_provider'),
  testProvider: method('test_provider'),
  deleteProvider: method('delete_provider'),
  startIssue: method('start_issue'),
  cancelIssue: method('cancel_issue'),
  getJobStatus: method('get_job_status'),
  confirmTxt: method('confirm_txt'),
  checkDuplicate: method('check_duplicate', undefined, null),
  checkUpdate: method('check_update', false),
  dismissUpdate: method('dismiss_update'),
  getDismissedUpdateVersion: method('get_dismissed_update_version'),
  downloadUpdate: method('download_update'),
  cancelUpdateDownload: method('cancel_update_download'),
  installUpdate: method('install_update'),
  openReleasePage: method('open_release_page'),
  exportBackupPackage: method('export_backup_package'),
  importBackupPackage: method('import_backup_package'),
}
