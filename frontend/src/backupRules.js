// Limits and helpers of the backup controls on the settings page.
import { limits } from './api/records.js'

export const minPassphraseLength = limits.backup_passphrase_min_code_points
export const maxBackupBytes = limits.backup_file_max_bytes

// Counted as the back end counts: in Unicode code points, so that four emoji are four, not the
// eight UTF-16 units of `length`.
export const passphraseLength = (text) => [...String(text ?? '')].length

// The warning that stops an export before anything is sent, or null.
export function exportPassphraseProblem(first, second) {
  if (passphraseLength(first) < minPassphraseLength) return `备份口令至少 ${minPassphraseLength} 位`
  if (first !== second) return '两次输入的口令不一致'
  return null
}

export const backupFileTooLarge = (size) => size > maxBackupBytes

// The folder of a written file: up to its last separator, or the path itself when the
// separator is the first character or there is none.
export function fileFolder(path) {
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'))
  return cut > 0 ? path.slice(0, cut) : path
}

// Base64 (RFC 4648, with padding) of the file's bytes. The byte string is built in pieces so
// that no single call receives millions of arguments.
export function bytesToBase64(bytes) {
  const pieceSize = 32768
  const pieces = []
  for (let i = 0; i < bytes.length; i += pieceSize) pieces.push(String.fromCharCode.apply(null, bytes.subarray(i, i + pieceSize)))
  return btoa(pieces.join(''))
}
