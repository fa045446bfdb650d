#!/usr/bin/env bash
# Downloads Debian's lua5.1 source package into $1 and checks the upstream tarball.
set -euo pipefail
DEST="$1"
# Upstream lua-5.1.5.tar.gz as shipped by Debian 12 (lua5.1_5.1.5.orig.tar.gz).
LUA_ORIG_SHA256="2640fc56a795f29d28ef15e13c34a47e223960b0240e8cb0a82d9b0738695333"
mkdir -p "$DEST"
if [ -f "$DEST/.fetched" ]; then exit 0; fi
# apt downloads as its own user _apt: run as root into a folder _apt cannot write, it warns
# "Download is performed unsandboxed as root". So the files land in a folder of _apt's first.
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then chown _apt "$WORK"; fi
( cd "$WORK" && apt-get source --download-only lua5.1 >/dev/null )
mv "$WORK"/lua5.1_* "$DEST"/
orig="$(ls "$DEST"/lua5.1_*.orig.tar.gz | head -n1)"
echo "$LUA_ORIG_SHA256  $orig" | sha256sum -c --quiet -
touch "$DEST/.fetched"
