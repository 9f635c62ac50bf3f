#!/bin/sh
# Usage: tests/release_test.sh DIST-DIR
#
# Checks what scripts/release wrote: the checksums; for each architecture,
# that the .deb, the .rpm, the .tar.gz and the system extension image unpack
# to the same files and declare no dependencies; lintian on the .deb; the
# image as systemd sees it and merges it; the .rpm's metadata; each artefact
# on each layout of /usr (tests/layout_test.sh); and, on the .deb's tree, the man
# pages, the unit, the hardening, the executable through the end-to-end suite
# (arm64 under qemu) and, on amd64, the companion through its own tests.
# Needs root, for the image's loop device and mounts.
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
[ "$(wc -l <"$dist/SHA256SUMS")" -eq 8 ] || fail "SHA256SUMS does not list eight artefacts"
case $(uname -m) in
x86_64) host=x86-64 ;;
aarch64) host=arm64 ;;
*) host= ;;
esac
# The version the tree builds: what every artefact's name and notes carry.
version=$(sed -n 's/^project(metadata-ipv6 VERSION \([0-9.]*\) .*/\1/p' "$tests/../CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
modes() { (cd "$1" && find . -mindepth 1 -printf '%M %P\n' | sort); }

for arch in amd64 arm64; do
  case $arch in
  amd64) rpm_arch=x86_64 sysext_arch=x86-64 machine='Advanced Micro Devices X86-64' emulator= ;;
  arm64) rpm_arch=aarch64 sysext_arch=arm64 machine=AArch64 emulator=qemu-aarch64-static ;;
  esac
  deb=$dist/metadata-ipv6_${version}_$arch.deb
  rpm=$dist/metadata-ipv6-$version-1.$rpm_arch.rpm
  tarball=$dist/metadata-ipv6-$version-linux-$arch.tar.gz
  raw=$dist/metadata-ipv6-$version-$sysext_arch.raw
  root=$scratch/$arch
  mkdir -p "$root/deb" "$root/rpm" "$root/tar"

  # What each declares.
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: wrong architecture"
  [ -z "$(dpkg-deb -f "$deb" Depends Pre-Depends)" ] || fail "$deb declares dependencies"
  [ "$(rpm -qp --qf '%{ARCH}' "$rpm")" = "$rpm_arch" ] || fail "$rpm: wrong architecture"
  requires=$(rpm -qp --requires "$rpm" | grep -v '^rpmlib(' | sort -u) || :
  [ "$requires" = /bin/sh ] || fail "$rpm requires more than /bin/sh for its script: $requires"
  lintian --fail-on error,warning "$deb"

  # The .rpm's release notes, licence notices and packager, as rpm has them.
  notes=$(dpkg-parsechangelog -l "$tests/../CHANGELOG" -S Version)
  case $notes in *-*) ;; *) notes=$notes-1 ;; esac
  rpm -qp --changelog "$rpm" | head -n 1 | grep -qx "\* ... ... [0-9]* 20[0-9][0-9] .* <.*> - $notes" ||
    fail "$rpm: the changelog is not the release notes"
  [ "$(rpm -qpL "$rpm")" = /usr/share/doc/metadata-ipv6/copyright ] || fail "$rpm: the licence notices are no %license"
  [ "$(rpm -qp --qf '%{PACKAGER}' "$rpm")" = "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$rpm: another packager"

  # The same files in the .deb and the .rpm; the lintian overrides only in the
  # .deb. The tarball's alike, but the companion in /usr/bin, as the unit says.
  dpkg-deb -x "$deb" "$root/deb"
  rm -r "$root/deb/usr/share/lintian"
  rpm2cpio "$rpm" | (cd "$root/rpm" && cpio -idm --quiet)
  tar -xzf "$tarball" -C "$root/tar" --strip-components=1
  [ -z "$(tar -tvzf "$tarball" | grep -v '^-')" ] || fail "$tarball holds more than files"
  diff -r "$root/deb" "$root/rpm"
  cp -a "$root/deb" "$root/neutral"
  mv "$root/neutral/usr/sbin/metadata-ipv6-apply" "$root/neutral/usr/bin/"
  rmdir "$root/neutral/usr/sbin"
  sed -i 's|^ExecStart=/usr/sbin/|ExecStart=/usr/bin/|' "$root/neutral/usr/lib/systemd/system/metadata-ipv6.service"
  diff -r "$root/neutral" "$root/tar"
  tree=$root/deb

  # The system extension: the same files with the same modes, root's, one
  # time, and the release file systemd-sysext checks against the host.
  unsquashfs -no-progress -d "$root/raw" "$raw" >/dev/null
  [ -z "$(unsquashfs -lln "$raw" | awk '$2 != "0/0"')" ] || fail "$raw: files not owned by root"
  [ "$(find "$root/raw" -printf '%T@\n' | sort -u | wc -l)" -eq 1 ] || fail "$raw: more than one time"
  release=$root/raw/usr/lib/extension-release.d/extension-release.metadata-ipv6
  printf '%s\n' ID=_any "ARCHITECTURE=$sysext_arch" SYSEXT_SCOPE=system EXTENSION_RELOAD_MANAGER=1 \
    IMAGE_ID=metadata-ipv6 IMAGE_VERSION=$version | cmp -s - "$release" || fail "$release differs"
  cp "$release" "$scratch/extension-release"
  rm -r "${release%/*}"
  diff -r "$root/neutral" "$root/raw"
  [ "$(modes "$root/neutral")" = "$(modes "$root/raw")" ] || fail "$raw: modes differ from the .deb's"
  readelf -h "$root/raw/usr/bin/metadata-ipv6" | grep -q "Machine: *$machine\$" ||
    fail "$raw: the executable is not for $machine"

  # systemd's view, under the name it is installed with: an extension for the
  # system. Then merged as at boot, in a mount namespace of its own so that
  # this machine's /usr stays as it is: every file shows under /usr, unless
  # the image is for another architecture.
  cp "$raw" "$root/metadata-ipv6.raw"
  systemd-dissect --json=short "$root/metadata-ipv6.raw" | python3 -c '
import json, sys
image = json.load(sys.stdin)
assert image["useSystemExtension"] and not image["useInitRDExtension"], image
assert "ARCHITECTURE=" + sys.argv[1] in image["extensionRelease"], image
' "$sysext_arch" || fail "systemd-dissect: $raw is no system extension for $sysext_arch"
  merged=$(unshare -m --propagation private sh -eu -c '
    # systemd-sysext mounts in a namespace of its own and lets the mounts
    # propagate back, and keeps its state in a /run that must be a mount.
    mount --make-rshared /
    mount -t tmpfs tmpfs /run
    mkdir /run/extensions
    cp "$1" /run/extensions/
    log=$(systemd-sysext merge 2>&1) || { echo "$log" >&2; exit 1; }
    if cmp -s "$3" /usr/lib/extension-release.d/extension-release.metadata-ipv6; then
      cd "$2" && find . -type f ! -exec cmp -s {} /{} \; -print
      echo merged
    fi' sh "$root/metadata-ipv6.raw" "$root/raw" "$scratch/extension-release")
  if [ "$sysext_arch" = "$host" ]; then
    [ "$merged" = merged ] || fail "systemd-sysext did not merge $raw as it is: $merged"
  else
    [ -z "$merged" ] || fail "systemd-sysext merged $raw on $host"
  fi

  for page in man1/metadata-ipv6.1 man8/metadata-ipv6-apply.8; do
    zcat "$tree/usr/share/man/$page.gz" >"$scratch/${page#*/}"
    mandoc -T lint -W warning "$scratch/${page#*/}"
  done
  test -s "$tree/usr/share/doc/metadata-ipv6/copyright"
  zcat "$tree/usr/share/doc/metadata-ipv6/changelog.gz" | dpkg-parsechangelog -l - -S Version | grep -qx "$version"

  # The unit as installed, with its command looked up in the tree rather
  # than on this machine.
  unit=$tree/usr/lib/systemd/system/metadata-ipv6.service
  grep -qx 'ExecStart=/usr/sbin/metadata-ipv6-apply' "$unit"
  grep -qx 'ExecStart=/usr/bin/metadata-ipv6-apply' "$root/tar/usr/lib/systemd/system/metadata-ipv6.service"
  sed "s|=/usr/sbin/|=$tree/usr/sbin/|" "$unit" >"$scratch/metadata-ipv6.service"
  complaints=$(MANPATH=$tree/usr/share/man systemd-analyze verify "$scratch/metadata-ipv6.service" 2>&1) &&
    [ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
  systemd-analyze security --offline=true --threshold=20 --root="$tree" metadata-ipv6.service >/dev/null ||
    fail "the unit's exposure is over 2.0"

  # Each artefact on each layout of /usr.
  "$tests/layout_test.sh" "$deb" "$rpm" "$tarball" "$raw"

  "$tests/hardening_test.sh" "$tree/usr/bin/metadata-ipv6" "$tree/usr/sbin/metadata-ipv6-apply"
  unshare -rn python3 "$tests/end_to_end_test.py" $emulator "$tree/usr/bin/metadata-ipv6"
  if [ $arch = amd64 ]; then
    unshare -rnm python3 "$tests/apply_test.py" "$tree/usr/sbin/metadata-ipv6-apply" "$tree/usr/bin/metadata-ipv6" core
  fi
done
echo "release_test: all artefacts pass"
