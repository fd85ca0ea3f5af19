// Byte counts as the update prompt shows them. `installerSizeText` gives '' for "no size".
export function installerSizeText(bytes) {
  const n = Number(bytes) || 0
  if (n >= 1048576) return `${(n / 1048576).toFixed(1)} MB`
  if (n > 0) return `${Math.round(n / 1024)} KB`
  return ''
}

export function receivedSizeText(bytes) {
  return installerSizeText(bytes) || '0 KB'
}
