#!/bin/sh
# Usage: fetch-debian-deb.sh ARCH PACKAGE VERSION DIR
#
# Unpacks Debian's binary package PACKAGE, exactly VERSION, for ARCH into DIR
# (dpkg-deb -x), and writes the version to DIR/VERSION. apt downloads it with
# this machine's own sources and keys, in a private configuration with its own
# lists and cache beside DIR: nothing is installed, and dpkg is not told of
# ARCH. A DIR that already exists is left alone, so only the first configure
# downloads.
set -eu

arch=$1 package=$2 version=$3 dir=$4
[ -d "$dir" ] && exit 0

apt=$dir.apt
rm -rf "$apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/download"

run() {
  "$@" -o APT::Architecture="$arch" -o APT::Architectures="$arch" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" \
    -o Dir::State::Status=/dev/null -o APT::Sandbox::User=root
}
run apt-get -qq update
(cd "$apt/download" && run apt-get -qq download "$package:$arch=$version")
echo "fetch-debian-deb: using Debian's $package $version for $arch"

mkdir -p "$dir.part"
dpkg-deb -x "$apt/download/${package}_"*"_$arch.deb" "$dir.part"
echo "$version" >"$dir.part/VERSION"
mv "$dir.part" "$dir"
rm -rf "$apt"
