#!/bin/sh
# Usage: fetch-debian-source.sh SUITE PACKAGE UPSTREAM DIR
#
# Unpacks Debian's source package PACKAGE, upstream release UPSTREAM, from
# SUITE (and SUITE-security) into DIR, with Debian's patches applied. apt
# fetches it through the Debian mirror this machine already uses, in a private
# configuration, and checks it against the Debian archive keyring. The newest
# Debian revision of that release is taken, so a later security update does
# not break the build. A DIR that already exists is left alone, so only the
# first configure downloads.
set -eu

suite=$1 package=$2 upstream=$3 dir=$4
[ -d "$dir" ] && exit 0

mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian' | head -n 1)
security=$(apt-get indextargets --format '$(REPO_URI)' 'Label: Debian-Security' | head -n 1)
if [ -z "$mirror" ]; then
  echo "fetch-debian-source: no Debian mirror in the apt configuration; run apt-get update first" >&2
  exit 1
fi

apt=$dir.apt
rm -rf "$apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/source"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] $mirror $suite main"
  [ -z "$security" ] || echo "deb-src [signed-by=$keyring] $security $suite-security main"
} >"$apt/sources.list"

run() {
  "$@" -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" \
    -o Dir::State::Status=/dev/null -o APT::Sandbox::User=root
}
run apt-get -qq update

version=
for v in $(run apt-cache showsrc "$package" | sed -n "s/^Version: \($upstream[+-].*\)/\1/p"); do
  if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version=$v; fi
done
if [ -z "$version" ]; then
  echo "fetch-debian-source: $suite carries no $package $upstream" >&2
  exit 1
fi
echo "fetch-debian-source: using Debian's $package $version"

(cd "$apt/source" && run apt-get -qq source "$package=$version" >/dev/null)
mv "$apt/source/$package-$upstream"*/ "$dir"
rm -rf "$apt"
