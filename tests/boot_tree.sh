#!/bin/sh
# Usage: tests/boot_tree.sh [CACHE-DIR]
#
# Prints the path of a Debian 12 tree that boots under systemd-nspawn, with
# both systemd-networkd and NetworkManager installed and neither enabled.
# mmdebstrap builds it once from this machine's apt sources; it is kept under
# CACHE-DIR (default /var/cache/metadata-ipv6-tests), named after the options
# below, so changing the package list builds a new one.
set -eu
cache=${1:-/var/cache/metadata-ipv6-tests}
# Each boot enables the manager it tests. The hook's $1 is the new tree.
set -- --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2,network-manager \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' \
  --customize-hook='systemctl --root="$1" disable --quiet NetworkManager.service \
    NetworkManager-wait-online.service systemd-networkd.service \
    systemd-networkd-wait-online.service systemd-networkd.socket' \
  bookworm
tree=$cache/bookworm-$(printf '%s\n' "$@" | sha256sum | cut -c1-16)
if [ ! -d "$tree" ]; then
  mkdir -p "$cache"
  rm -rf "$tree.new"
  mmdebstrap --quiet "$@" "$tree.new" >&2
  mv "$tree.new" "$tree"
  find "$cache" -mindepth 1 -maxdepth 1 -name 'bookworm-*' ! -path "$tree" -exec rm -rf {} +
fi
echo "$tree"
