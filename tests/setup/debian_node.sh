#!/usr/bin/env bash
# The front end's set-up on the Node and npm that Debian 12 ships (nodejs 18, npm 9), whatever
# Node this machine carries: Debian's packages are unpacked into a folder and laid over /usr in a
# mount namespace of this process alone, and the set-up's front-end part then runs in a copy of
# the tree. It must find that Node too old, bring its own, build the page and pass the page's
# unit tests. Needs root (for the mount namespace) and the package and npm registries.
#   tests/setup/debian_node.sh [WORK_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=${1:-${OMBRI_BUILD:-$root/build}/debian-node}
[ "$(id -u)" -eq 0 ] || { echo "debian_node: needs root for its mount namespace" >&2; exit 1; }
mkdir -p "$work/debs"

# Debian's nodejs (not another repository's build of the same name) and what Debian's npm needs.
version=$(apt-cache madison nodejs | awk -F'|' '$3 ~ /debian/ {gsub(/ /, "", $2); print $2; exit}')
[ -n "$version" ] || { echo "debian_node: Debian's nodejs is not in the package lists" >&2; exit 1; }
mapfile -t packages < <(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances npm "nodejs=$version" 2>/dev/null |
  grep -E '^(libnode[0-9]+|npm|node-[a-z0-9.+-]+|libjs-[a-z0-9.+-]+)$' | sort -u)
(cd "$work/debs" && apt-get download -q "nodejs=$version" "${packages[@]}" >"$work/download.log" 2>&1) ||
  { tail -n 20 "$work/download.log"; exit 1; }
rm -rf "$work/fs" "$work/tree"
mkdir -p "$work/fs" "$work/tree"
for deb in "$work"/debs/*.deb; do dpkg-deb -x "$deb" "$work/fs"; done

# The tree's front end without what an earlier install or build left in it.
tar -C "$root" --exclude=node_modules --exclude=test-results -cf - scripts/frontend toolchain/node frontend |
  tar -C "$work/tree" -xf -

unshare -m bash -euo pipefail -c '
  mount -t overlay overlay -o "lowerdir=$1/fs/usr:/usr" /usr
  export OMBRI_ROOT=$1/tree
  before=$(node --version)
  case $before in v18.*) ;; *) echo "debian_node: node is $before, not Debian 12'"'"'s" >&2; exit 1 ;; esac
  echo "debian_node: Debian'"'"'s node $before, npm $(npm --version)"
  source "$OMBRI_ROOT/scripts/frontend"
  ombri_install_frontend
  echo "debian_node: the front end built with node $(node --version)"
  [ -f "$OMBRI_ROOT/dist/index.html" ] || { echo "debian_node: no dist/index.html" >&2; exit 1; }
  cd "$OMBRI_ROOT/frontend" && NO_COLOR=1 npx vitest run
' _ "$work"
echo "debian_node: passed"
