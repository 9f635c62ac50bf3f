#!/bin/sh
# Usage: tests/previous_release.sh VERSION OUT-DIR
#
# Builds an earlier release's amd64 .deb (1.3.0 or 1.4.0) from its commit
# into OUT-DIR, for the boot test's upgrade and downgrade rows; a .deb
# already there is kept. The sources of its libraries are taken from this
# tree's release build where they are, so only the first build downloads them.
set -eu
version=$1
case $version in
1.3.0) commit=ac932fc22ab98ec13981e333a0f087fe92235f18 ;;
1.4.0) commit=dbb36ea7f5732358ec0a2c0e48e3fadfd6dfcdee ;;
*)
  echo "previous_release.sh: no commit known for release $version" >&2
  exit 2
  ;;
esac
cd "$(dirname "$0")/.."
mkdir -p "$2"
out=$(realpath "$2")
deb=metadata-ipv6_${version}_amd64.deb
[ ! -e "$out/$deb" ] || exit 0
git cat-file -e "$commit^{commit}" 2>/dev/null || {
  echo "previous_release.sh: commit $commit is not in this clone's history (a shallow clone?)" >&2
  exit 1
}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
git archive "$commit" | tar -x -C "$tree"
if [ -d build-release-amd64/_deps ]; then
  mkdir -p "$tree/build-release-amd64"
  cp -a build-release-amd64/_deps "$tree/build-release-amd64/"
fi
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH
CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CMAKE_BUILD_PARALLEL_LEVEL
cd "$tree"
{
  cmake --preset release-amd64 && cmake --build --preset release-amd64 &&
    cpack --config build-release-amd64/CPackConfig.cmake -G DEB -B packages
} >build.log 2>&1 || {
  cat build.log
  exit 1
}
cp "packages/$deb" "$out/"
