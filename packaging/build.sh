#!/bin/sh
# Usage: packaging/build.sh amd64|arm64 OUT-DIR
#
# Builds the release preset for one architecture and writes its .deb, .rpm
# and .tar.gz to OUT-DIR. Every time stamp in them is SOURCE_DATE_EPOCH,
# by default the time of the last commit, so a rebuild gives the same bytes.
set -eu
umask 022 # the packages' files and directories take their modes from it
arch=$1
mkdir -p "$2"
out=$(realpath "$2")
cd "$(dirname "$0")/.."
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH
build=build-release-$arch

cmake --preset "release-$arch"
cmake --build --preset "release-$arch"
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages"
cp "$build"/packages/*.deb "$build"/packages/*.rpm "$out/"

# The tarball: the same tree as the packages, for images without a package manager.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
name=metadata-ipv6-$version-linux-$arch
stage=$build/tarball
rm -rf "$stage"
DESTDIR="$stage/$name" cmake --install "$build" --strip >/dev/null
tar -C "$stage" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
  --mode=u+w,go-w,a+rX --format=gnu -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
