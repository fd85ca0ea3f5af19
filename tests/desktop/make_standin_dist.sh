#!/usr/bin/env bash
# Writes a small stand-in front end into dist/ for building the program before the real front
# end exists. Its script calls a command through the bridge and paints the page blue when the
# answer comes back (red on a rejection), which the smoke test looks for.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
dist=${1:-$root/dist}
mkdir -p "$dist/assets"
cat > "$dist/index.html" <<'HTML'
<!doctype html>
<html lang="zh-CN"><head><meta charset="UTF-8"><meta name="ombri-standin" content="1">
<title>stand-in</title>
<link rel="stylesheet" href="/assets/index-standin.css">
<script type="module" crossorigin src="/assets/index-standin.js"></script>
</head><body><h1>Ombri 证书</h1><p id="status">loading</p></body></html>
HTML
cat > "$dist/assets/index-standin.css" <<'CSS'
body { background: #2d8a4e; color: #ffffff; font: 20px sans-serif; margin: 0; padding: 40px; }
CSS
cat > "$dist/assets/index-standin.js" <<'JS'
const status = document.getElementById('status');
window.__OMBRI__.invoke('get_logs', { limit: 1 })
  .then(() => { status.textContent = 'bridge ok'; document.body.style.background = '#1d4ed8'; })
  .catch((e) => { status.textContent = 'bridge error ' + JSON.stringify(e); document.body.style.background = '#b91c1c'; });
JS
