#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Checks the files administrators install: the man page lints clean, the rc.d script and the certbot deploy
# hook parse (and the Debian package installs the hook), the FreeBSD port lists the examples, the systemd
# unit verifies, and `cmake --install` lays out binary, man page, examples and service file.
# Usage: check.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/fg-packaging.XXXXXX")
trap 'rm -rf "$work"' EXIT

if command -v mandoc >/dev/null 2>&1; then
  # Whether a referenced page (FreeBSD's mac_portacl(4) on Linux) is found depends on the host's manuals.
  out=$(mandoc -T lint "$src/docs/ferrygate.8" 2>&1 | grep -v -e 'outdated mandoc.db' -e 'referenced manual not found' || true)
  [ -z "$out" ] || { echo "mandoc lint: $out"; exit 1; }
else
  echo "mandoc not installed: man page lint skipped"
fi

sh -n "$src/packaging/freebsd/ferrygate.in"
hook="$src/packaging/certbot/ferrygate-deploy-hook"
sh -n "$hook"
[ -x "$hook" ] || { echo "the certbot deploy hook is not executable"; exit 1; }
grep -q '^packaging/certbot/ferrygate-deploy-hook usr/libexec/ferrygate$' "$src/debian/ferrygate.install" ||
  { echo "debian/ferrygate.install does not install the certbot deploy hook"; exit 1; }
port="$src/packaging/freebsd/port"
[ -f "$port/files/ferrygate.in" ] || { echo "the port's files/ferrygate.in does not resolve"; exit 1; }
(cd "$src/examples" && find . -path ./certs -prune -o -type f -print | sed 's#^\./#%%PORTEXAMPLES%%%%EXAMPLESDIR%%/#' | sort) >"$work/examples"
grep '%%EXAMPLESDIR%%' "$port/pkg-plist" | sort | diff -u "$work/examples" - ||
  { echo "the port's pkg-plist does not list the examples of examples/"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in sbin/ferrygate share/man/man8/ferrygate.8 share/doc/ferrygate/examples/tls-termination.json \
         share/doc/ferrygate/examples/tunnels/web.json lib/systemd/system/ferrygate.service; do
  [ -f "$work/prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
for f in sbin/ferrygate share/doc/ferrygate/examples/make-certs; do
  [ -x "$work/prefix/$f" ] || { echo "$f is not executable"; exit 1; }
done
[ ! -e "$work/prefix/share/doc/ferrygate/examples/certs" ] || { echo "examples/certs was installed"; exit 1; }

if command -v systemd-analyze >/dev/null 2>&1; then
  mkdir -p "$work/man/man8"
  cp "$src/docs/ferrygate.8" "$work/man/man8/"
  MANPATH="$work/man" SYSTEMD_LOG_LEVEL=err \
    systemd-analyze verify "$work/prefix/lib/systemd/system/ferrygate.service"
else
  echo "systemd-analyze not installed: unit check skipped"
fi
echo "packaging ok"
