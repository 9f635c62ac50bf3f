#!/bin/sh
# Usage: tests/boot_tree.sh RELEASE [CACHE-DIR]
#
# Prints the path of a Debian tree of RELEASE (bullseye, bookworm, trixie,
# forky) that boots
# under systemd-nspawn, with systemd-networkd, NetworkManager, netplan and
# ifupdown installed and none of them enabled. mmdebstrap builds it once from the
# mirrors of this machine's apt sources, their suites renamed for RELEASE;
# it is kept under CACHE-DIR (default /var/cache/metadata-ipv6-tests), named
# after the options below, so changing the package list builds a new one and
# removes the release's old one.
set -eu
release=$1
cache=${2:-/var/cache/metadata-ipv6-tests}
. /etc/os-release
# The host's own suite and its -updates and -security, wherever apt has them.
mirrors=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 'Identifier: Packages' |
  LC_ALL=C sort -u | awk -v host="$VERSION_CODENAME" -v want="$release" '
    $2 == host || $2 == host "-updates" || $2 == host "-security" {
      sub("^" host, want, $2)
      print "deb " $1 " " $2 " main"
    }')
[ -n "$mirrors" ] || {
  echo "boot_tree.sh: no apt source for $VERSION_CODENAME on this machine" >&2
  exit 1
}
# Each boot enables the manager it tests. The hook's $1 is the new tree.
set -- --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2,network-manager,netplan.io,ifupdown \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --customize-hook='systemctl --root="$1" disable --quiet NetworkManager.service \
    NetworkManager-wait-online.service systemd-networkd.service \
    systemd-networkd-wait-online.service systemd-networkd.socket networking.service' \
  "$release"
# The testing release's Release file can run out of date between updates.
[ "$release" != forky ] || set -- --aptopt='Acquire::Check-Valid-Until "false"' "$@"
tree=$cache/$release-$(printf '%s\n' "$@" "$mirrors" | sha256sum | cut -c1-16)
if [ ! -d "$tree" ]; then
  mkdir -p "$cache"
  rm -rf "$tree.new"
  printf '%s\n' "$mirrors" | mmdebstrap --quiet "$@" "$tree.new" - >&2
  mv "$tree.new" "$tree"
  find "$cache" -mindepth 1 -maxdepth 1 -name "$release-*" ! -path "$tree" -exec rm -rf {} +
fi
echo "$tree"
