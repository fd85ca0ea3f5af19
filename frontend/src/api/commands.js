// The one road from the page to the back end: every command goes through `callCommand`, and
// pages and stores reach it only through `commandApi`.
import { shellBridge } from './bridge.js'
import { toAppError } from './errors.js'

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

export const commandApi = {
  getAppInfo: () => callCommand('get_app_info'),
  getPlatformInfo: () => callCommand('get_platform_info'),
  probePort80: () => callCommand('probe_port80'),
  openPath: (path) => callCommand('open_path', { path }),
  openUrl: (url) => callCommand('open_url', { url }),
  copyToClipboard: (text) => callCommand('copy_to_clipboard', { text }),
  getLogs: (limit = 300) => callCommand('get_logs', { limit }),
  clearLogs: () => callCommand('clear_logs'),
  frontendLog: (level, msg) => callCommand('frontend_log', { level, msg }),
  getSettings: () => callCommand('get_settings'),
  setSetting: (key, value) => callCommand('set_setting', { key, value }),
  setSettings: (settings) => callCommand('set_settings', { settings }),
  listCertificates: () => callCommand('list_certificates'),
  getCertificate: (id) => callCommand('get_certificate', { id }),
  deleteCertificate: (id) => callCommand('delete_certificate', { id }),
  getUsageGuide: (id) => callCommand('get_usage_guide', { id }),
  exportDeployPackage: (id) => callCommand('export_deploy_package', { id }),
  renewNow: (id) => callCommand('renew_now', { id }),
  checkRenewals: (force = false) => callCommand('check_renewals', { force }),
  iisStatus: () => callCommand('iis_status'),
  iisDeployCert: (certId, siteName, host) => callCommand('iis_deploy_cert', { certId, siteName, host }),
  listProviders: () => callCommand('list_providers'),
  saveProvider: (cfg) => callCommand('save_provider', { cfg }),
  testProvider: (id) => callCommand('test_provider', { id }),
  deleteProvider: (id) => callCommand('delete_provider', { id }),
  startIssue: (req) => callCommand('start_issue', { req }),
  cancelIssue: (jobId) => callCommand('cancel_issue', { jobId }),
  getJobStatus: (jobId) => callCommand('get_job_status', { jobId }),
  confirmTxt: (jobId) => callCommand('confirm_txt', { jobId }),
  checkDuplicate: (domain, directory = null) => callCommand('check_duplicate', { domain, directory }),
  checkUpdate: (force = false) => callCommand('check_update', { force }),
  dismissUpdate: (version) => callCommand('dismiss_update', { version }),
  getDismissedUpdateVersion: () => callCommand('get_dismissed_update_version'),
  downloadUpdate: () => callCommand('download_update'),
  cancelUpdateDownload: () => callCommand('cancel_update_download'),
  installUpdate: (path) => callCommand('install_update', { path }),
  openReleasePage: () => callCommand('open_release_page'),
  exportBackupPackage: (password) => callCommand('export_backup_package', { password }),
  importBackupPackage: (password, data) => callCommand('import_backup_package', { password, data }),
}
