#!/bin/sh
# Usage: fetch-httplib.sh DIR
#
# Puts cpp-httplib 0.18.7's single-header httplib.h into DIR, taken from
# Debian trixie's cpp-httplib source package so that Debian's security patches
# are applied. apt fetches it through the Debian mirror this machine already
# uses and checks it against the Debian archive keyring. A DIR that already
# holds the header is left alone, so only the first configure downloads.
set -eu

dir=$1
upstream=0.18.7
[ -f "$dir/httplib.h" ] && exit 0

mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian' | head -n 1)
security=$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian-Security' | head -n 1)
if [ -z "$mirror" ]; then
  echo "fetch-httplib: no Debian mirror in the apt configuration; run apt-get update first" >&2
  exit 1
fi

apt=$dir.apt
rm -rf "$apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/source"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] $mirror trixie main"
  [ -z "$security" ] || echo "deb-src [signed-by=$keyring] $security trixie-security main"
} >"$apt/sources.list"

run() {
  "$@" -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" \
    -o Dir::State::Status=/dev/null -o APT::Sandbox::User=root
}
run apt-get -qq update

# The newest Debian revision of the upstream release, so that a later security
# update to trixie does not break the build.
version=
for v in $(run apt-cache showsrc cpp-httplib | sed -n "s/^Version: \($upstream-.*\)/\1/p"); do
  if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version=$v; fi
done
if [ -z "$version" ]; then
  echo "fetch-httplib: trixie carries no cpp-httplib $upstream" >&2
  exit 1
fi
echo "fetch-httplib: using Debian's cpp-httplib $version"

(cd "$apt/source" && run apt-get -qq source "cpp-httplib=$version" >/dev/null)
mkdir -p "$dir"
cp "$apt/source/cpp-httplib-$upstream/httplib.h" "$apt/source/cpp-httplib-$upstream/LICENSE" "$dir/"
rm -rf "$apt"
