#!/bin/sh
# Usage: packaging/build.sh amd64|arm64 OUT-DIR
#
# Builds the release preset for one architecture and writes its .deb, .rpm,
# .tar.gz and system extension image (.raw) to OUT-DIR. Every time stamp in
# them is SOURCE_DATE_EPOCH, by default the time of the last commit, so a
# rebuild gives the same bytes.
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
# As many compilers as the machine has cores (nproc honours the affinity).
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL

cmake --preset "release-$arch"
cmake --build --preset "release-$arch"
rm -rf "$build/packages"
cpack --config "$build/CPackConfig.cmake" -B "$build/packages"
cp "$build"/packages/*.deb "$build"/packages/*.rpm "$out/"

# The tree of the tarball and the image: the packages' files, but the
# companion in /usr/bin and the unit naming it there.
neutral() {
  rm -rf "$1"
  for component in Unspecified neutral; do
    DESTDIR="$1" cmake --install "$build" --strip --component $component >/dev/null
  done
}

# The tarball, for images without a package manager. Files only, under the
# top directory: a directory entry would have tar replace a link of the
# system's (/usr/sbin -> bin) or give a directory the archive's mode and time.
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
name=metadata-ipv6-$version-linux-$arch
stage=$build/tarball
neutral "$stage/$name"
(cd "$stage" && find "$name" ! -type d -print0 | LC_ALL=C sort -z) |
  tar -C "$stage" --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --mode=u+w,go-w,a+rX --format=gnu --no-recursion --null -T - -cf - | gzip -9n >"$out/$name.tar.gz"

# The system extension, for images with a read-only /usr: the same tree once
# more, plus the release file systemd-sysext checks against the host.
case $arch in
amd64) sysext_arch=x86-64 ;;
arm64) sysext_arch=arm64 ;;
esac
root=$build/sysext
neutral "$root"
mkdir "$root/usr/lib/extension-release.d"
# systemd merges an image only if this file's suffix is the image's file name
# less .raw, so it is installed as metadata-ipv6.raw whatever the release; the
# release shows in IMAGE_VERSION. The executable is static: any distribution
# and no level or version of it. Not for the initrd: the unit belongs to the
# booted system. A systemd that knows the last key reloads itself after the
# merge; 252 ignores it.
cat >"$root/usr/lib/extension-release.d/extension-release.metadata-ipv6" <<EOF
ID=_any
ARCHITECTURE=$sysext_arch
SYSEXT_SCOPE=system
EXTENSION_RELOAD_MANAGER=1
IMAGE_ID=metadata-ipv6
IMAGE_VERSION=$version
EOF
chmod -R u+w,go-w,a+rX "$root"
raw=$out/metadata-ipv6-$version-$sysext_arch.raw
rm -f "$raw"
# With SOURCE_DATE_EPOCH set, mksquashfs only clamps later times and refuses
# the options that set every time, so it gets the options alone. Compressor
# and block size are named rather than left to its defaults; gzip is the one
# kernels enable by default. One thread costs nothing at this size and keeps
# the output's order fixed.
epoch=$SOURCE_DATE_EPOCH
(unset SOURCE_DATE_EPOCH && mksquashfs "$root" "$raw" -quiet -no-progress -comp gzip -b 128K \
  -processors 1 -all-root -no-xattrs -all-time "$epoch" -mkfs-time "$epoch")
