// The page's content security policy. `csp.txt` holds the policy as written by hand; the build
// appends the script hashes of the emitted scripts so the shell can serve the page with the
// complete policy from one file (`dist/csp.txt`).
import { createHash } from 'node:crypto'
import { readFileSync, readdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export function readBasePolicy(file) {
  return readFileSync(file, 'utf8').trim().replace(/;\s*$/, '')
}

export function scriptHash(bytes) {
  return `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`
}

// Hashes stand in the order of the script file names compared without regard to case, so the
// policy text is stable for a given set of files.
export function scriptHashes(assetsDir) {
  return readdirSync(assetsDir)
    .filter((name) => name.endsWith('.js'))
    .sort((a, b) => {
      const x = a.toLowerCase()
      const y = b.toLowerCase()
      return x < y ? -1 : x > y ? 1 : 0
    })
    .map((name) => ({ name, hash: scriptHash(readFileSync(join(assetsDir, name))) }))
}

export function fullPolicy(base, hashes) {
  // The base policy names no script source, so scripts fall back to default-src 'self'; the
  // hashes are added beside 'self' so that listing them never narrows what may load.
  return `${base}; script-src 'self' ${hashes.map((h) => h.hash).join(' ')}`
}

export function cspPlugin({ baseFile }) {
  let outDir
  return {
    name: 'ombri-csp',
    apply: 'build',
    configResolved(config) {
      outDir = config.build.outDir
    },
    writeBundle() {
      const policy = fullPolicy(readBasePolicy(baseFile), scriptHashes(join(outDir, 'assets')))
      writeFileSync(join(outDir, 'csp.txt'), policy + '\n')
    },
  }
}
