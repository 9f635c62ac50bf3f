#!/bin/sh
# Usage: tests/reproducible_test.sh DIST-DIR [ARCH...]
#
# Rebuilds the release artefacts of each ARCH (by default amd64), the system
# extension image among them, from a copy of this checkout at another path,
# later and with another umask, and fails unless they and the executable are
# byte for byte those that scripts/release built here into DIST-DIR.
set -eu
dist=$(realpath "$1")
shift
[ $# -gt 0 ] || set -- amd64
top=$(cd "$(dirname "$0")/.." && pwd)
SOURCE_DATE_EPOCH=$(git -C "$top" log -1 --format=%ct)
export SOURCE_DATE_EPOCH
copy=$(mktemp -d /tmp/metadata-ipv6-rebuild.XXXXXX)
trap 'rm -rf "$copy"' EXIT
src=$copy/another/checkout
mkdir -p "$src"
(cd "$top" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src")

status=0
for arch; do
  if ! (umask 077 && "$src/packaging/build.sh" "$arch" "$copy/$arch") >"$copy/build.log" 2>&1; then
    cat "$copy/build.log"
    exit 1
  fi
  for again in "$copy/$arch"/*; do
    name=${again##*/}
    if cmp -s "$again" "$dist/$name"; then
      echo "reproducible: $name"
    else
      echo "NOT reproducible: $name" >&2
      status=1
    fi
  done
  if cmp -s "$src/build-release-$arch/metadata-ipv6" "$top/build-release-$arch/metadata-ipv6"; then
    echo "reproducible: build-release-$arch/metadata-ipv6 (not stripped)"
  else
    echo "NOT reproducible: build-release-$arch/metadata-ipv6 (not stripped)" >&2
    status=1
  fi
done
exit $status
