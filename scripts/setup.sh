#!/usr/bin/env bash
# Prepares a Debian 12 machine for building and testing the cluster (run as root).
# Idempotent: packages already present are kept, the Lua source is fetched once.
set -euo pipefail
case "${1-}" in
  "") ;;
  -h|--help) sed -n '2,3s/^# //p' "$0"; exit 0 ;;
  *) echo "scripts/setup.sh: $1 is not an argument it takes (it takes none)" >&2; exit 2 ;;
esac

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

# apt-get source needs source-package entries. They are copied from the machine's own
# binary-package entries (URIs, suites, components, keyring), so no mirror is named here.
SRC_SOURCES=/etc/apt/sources.list.d/cluster-deb-src.sources
SRC_LIST=/etc/apt/sources.list.d/cluster-deb-src.list

# deb822 text on stdin -> a deb-src stanza for every enabled stanza of type deb.
deb822_to_src() {
  awk '
    function flush() {
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no" && uris != "") {
        printf "Types: deb-src\nURIs: %s\nSuites: %s\n", uris, suites
        if (comps != "") printf "Components: %s\n", comps
        if (signed != "") printf "Signed-By: %s\n", signed
        printf "\n"
      }
      types = uris = suites = comps = signed = enabled = last = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {                                   # continuation line (an inline keyring keeps its lines)
      if (last == "signed-by") signed = signed "\n" $0
      else if (last != "") { v = $0; sub(/^[ \t]+/, "", v); field[last] = field[last] " " v; set(last, field[last]) }
      next
    }
    {
      i = index($0, ":"); if (i == 0) next
      key = tolower(substr($0, 1, i - 1)); val = substr($0, i + 1)
      sub(/^[ \t]+/, "", val); sub(/[ \t]+$/, "", val)
      last = key; field[key] = val; set(key, val)
    }
    function set(k, v) {
      if (k == "types") types = v; else if (k == "uris") uris = v; else if (k == "suites") suites = v
      else if (k == "components") comps = v; else if (k == "signed-by") signed = v; else if (k == "enabled") enabled = v
    }
    END { flush() }'
}

# One-line entries on stdin -> the same entries as deb-src.
list_to_src() {
  sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p'
}

ensure_deb_src() {
  if grep -rqsE '^(Types:.*deb-src|[[:space:]]*deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then
    return 0
  fi
  local sources="" lines=""
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ "$f" != "$SRC_SOURCES" ]; then sources+="$(deb822_to_src < "$f")"$'\n'; fi
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    if [ -f "$f" ] && [ "$f" != "$SRC_LIST" ]; then lines+="$(list_to_src < "$f")"$'\n'; fi
  done
  shopt -u nullglob
  if [ -z "${sources//[[:space:]]/}" ] && [ -z "${lines//[[:space:]]/}" ]; then
    echo "setup.sh: no binary-package entries in /etc/apt to copy; add a deb-src entry for lua5.1's suite yourself" >&2
    exit 1
  fi
  if [ -n "${sources//[[:space:]]/}" ]; then printf '%s' "$sources" | $SUDO tee "$SRC_SOURCES" >/dev/null; fi
  if [ -n "${lines//[[:space:]]/}" ]; then printf '%s' "$lines" | $SUDO tee "$SRC_LIST" >/dev/null; fi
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
