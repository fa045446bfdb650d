#!/usr/bin/env bash
# Downloads Debian's lua5.1 source package into $1 and checks the upstream tarball.
set -euo pipefail
DEST="$1"
# Upstream lua-5.1.5.tar.gz as shipped by Debian 12 (lua5.1_5.1.5.orig.tar.gz).
LUA_ORIG_SHA256="2640fc56a795f29d28ef15e13c34a47e223960b0240e8cb0a82d9b0738695333"
mkdir -p "$DEST"
if [ -f "$DEST/.fetched" ]; then exit 0; fi
( cd "$DEST" && apt-get source --download-only lua5.1 >/dev/null )
orig="$(ls "$DEST"/lua5.1_*.orig.tar.gz | head -n1)"
echo "$LUA_ORIG_SHA256  $orig" | sha256sum -c --quiet -
touch "$DEST/.fetched"
