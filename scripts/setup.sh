#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing the cluster (run as root).
# Idempotent: packages already present are kept, the Lua source is fetched once.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export DEBIAN_FRONTEND=noninteractive

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config patch dpkg-dev xz-utils
  clang libclang-rt-dev
  libmd-dev liblzf-dev lua-bitop-dev
  default-libmysqlclient-dev libcurl4-openssl-dev
  mariadb-server mariadb-client
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libprotobuf-dev protobuf-compiler rapidjson-dev
  python3 procps iproute2
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# apt-get source needs a deb-src line for the configured suite.
ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
    return 0
  fi
  local suite
  suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
  echo "Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${suite} ${suite}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" | $SUDO tee /etc/apt/sources.list.d/cluster-deb-src.sources >/dev/null
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

ensure_deb_src
LUA_DIR="$ROOT/third_party_src/lua5.1"
need_update=0
if [ "${#missing[@]}" -gt 0 ] || [ ! -f "$LUA_DIR/.fetched" ]; then need_update=1; fi
if [ "$need_update" = 1 ]; then $SUDO apt-get update -qq; fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Lua runtime is a dependency: fetch Debian's source package, never carry it.
"$ROOT/scripts/fetch-lua.sh" "$LUA_DIR"
