#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The layout check passes on the tree as it is, and refuses an include that points up (the engine reaching
# a feature, the network layer reaching the engine), naming the file and line.
set -eu
root="$1"
"$root/scripts/check-layout" "$root/src" || { echo "the tree breaks its own layout"; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R "$root/src" "$work/src"
plant() {  # folder/file, the include to add on its line 1, what the check must say
  sed -i "1i #include \"$2\"" "$work/src/$1"
  if out="$("$root/scripts/check-layout" "$work/src")"; then
    echo "check-layout passed an include of $2 in $1"
    exit 1
  fi
  case "$out" in
    *"$3"*) ;;
    *) echo "check-layout said: $out"; echo "expected: $3"; exit 1 ;;
  esac
  cp "$root/src/$1" "$work/src/$1"
}
plant engine/relay.cpp observe/meters.h "engine/relay.cpp:1: includes observe/, which engine/ may not"
plant net/net.cpp engine/service.h "net/net.cpp:1: includes engine/, which net/ may not"
plant proxy/proxy_header.h observe/connection_log.h "proxy/proxy_header.h:1: includes observe/, which proxy/ may not"
mkdir "$work/src/extra" && touch "$work/src/extra/a.h"
"$root/scripts/check-layout" "$work/src" >/dev/null && { echo "an unknown folder passed"; exit 1; }
echo "layout ok"
