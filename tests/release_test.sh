#!/bin/sh
# Usage: tests/release_test.sh DIST-DIR
#
# Checks what scripts/release wrote: the checksums; for each architecture,
# that the .deb, the .rpm and the .tar.gz unpack to the same files and
# declare no dependencies; lintian on the .deb; and, on that tree, the man
# pages, the unit, the hardening, the executable through the end-to-end suite
# (arm64 under qemu) and, on amd64, the companion through its own tests.
set -eu
dist=$(realpath "$1")
tests=$(dirname "$(realpath "$0")")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "release_test: $*" >&2
  exit 1
}

(cd "$dist" && sha256sum --check --quiet SHA256SUMS)
[ "$(wc -l <"$dist/SHA256SUMS")" -eq 6 ] || fail "SHA256SUMS does not list six artefacts"

for arch in amd64 arm64; do
  case $arch in
  amd64) rpm_arch=x86_64 emulator= ;;
  arm64) rpm_arch=aarch64 emulator=qemu-aarch64-static ;;
  esac
  deb=$dist/metadata-ipv6_1.0.0_$arch.deb
  rpm=$dist/metadata-ipv6-1.0.0-1.$rpm_arch.rpm
  tarball=$dist/metadata-ipv6-1.0.0-linux-$arch.tar.gz
  root=$scratch/$arch
  mkdir -p "$root/deb" "$root/rpm" "$root/tar"

  # What each declares.
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: wrong architecture"
  [ -z "$(dpkg-deb -f "$deb" Depends Pre-Depends)" ] || fail "$deb declares dependencies"
  [ "$(rpm -qp --qf '%{ARCH}' "$rpm")" = "$rpm_arch" ] || fail "$rpm: wrong architecture"
  requires=$(rpm -qp --requires "$rpm" | grep -v '^rpmlib(') || :
  [ "$requires" = /bin/sh ] || fail "$rpm requires more than /bin/sh for its script: $requires"
  lintian --fail-on error,warning "$deb"

  # The same files in all three; the lintian overrides only in the .deb.
  dpkg-deb -x "$deb" "$root/deb"
  rm -r "$root/deb/usr/share/lintian"
  rpm2cpio "$rpm" | (cd "$root/rpm" && cpio -idm --quiet)
  tar -xzf "$tarball" -C "$root/tar" --strip-components=1
  diff -r "$root/deb" "$root/rpm"
  diff -r "$root/deb" "$root/tar"
  tree=$root/deb

  for page in man1/metadata-ipv6.1 man8/metadata-ipv6-apply.8; do
    zcat "$tree/usr/share/man/$page.gz" >"$scratch/${page#*/}"
    mandoc -T lint -W warning "$scratch/${page#*/}"
  done
  test -s "$tree/usr/share/doc/metadata-ipv6/copyright"
  zcat "$tree/usr/share/doc/metadata-ipv6/changelog.gz" | dpkg-parsechangelog -l - -S Version | grep -qx 1.0.0

  # The unit as installed, with its command looked up in the tree rather
  # than on this machine.
  unit=$tree/usr/lib/systemd/system/metadata-ipv6.service
  grep -qx 'ExecStart=/usr/sbin/metadata-ipv6-apply' "$unit"
  sed "s|=/usr/sbin/|=$tree/usr/sbin/|" "$unit" >"$scratch/metadata-ipv6.service"
  complaints=$(MANPATH=$tree/usr/share/man systemd-analyze verify "$scratch/metadata-ipv6.service" 2>&1) &&
    [ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
  systemd-analyze security --offline=true --threshold=20 --root="$tree" metadata-ipv6.service >/dev/null ||
    fail "the unit's exposure is over 2.0"

  "$tests/hardening_test.sh" "$tree/usr/bin/metadata-ipv6"
  unshare -rn python3 "$tests/end_to_end_test.py" $emulator "$tree/usr/bin/metadata-ipv6"
  if [ $arch = amd64 ]; then
    unshare -rn python3 "$tests/apply_test.py" "$tree/usr/sbin/metadata-ipv6-apply" "$tree/usr/bin/metadata-ipv6"
  fi
done
echo "release_test: all artefacts pass"
