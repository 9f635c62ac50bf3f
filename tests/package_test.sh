#!/bin/sh
# Usage: package_test.sh BUILD-DIR TESTS-DIR
#
# Builds the .deb, unpacks it into a scratch root, checks what it declares
# and ships, and runs the installed executable through the end-to-end suite.
set -eu
build=$1 tests=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

cd "$build"
cpack -B "$root/out" >/dev/null
deb=$(ls "$root"/out/metadata-ipv6_*_amd64.deb)
dpkg-deb -x "$deb" "$root/fs"
if dpkg-deb -f "$deb" Depends Pre-Depends | grep -q .; then
  echo "the package declares dependencies, but the executable is static" >&2
  exit 1
fi
test -s "$root/fs/usr/share/doc/metadata-ipv6/copyright"
zcat "$root/fs/usr/share/man/man1/metadata-ipv6.1.gz" >"$root/metadata-ipv6.1"
mandoc -T lint -W warning "$root/metadata-ipv6.1"
unshare -rn python3 "$tests/end_to_end_test.py" "$root/fs/usr/bin/metadata-ipv6"
