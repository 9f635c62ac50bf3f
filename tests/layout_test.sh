#!/bin/sh
# Usage: tests/layout_test.sh DEB RPM TARBALL RAW
#
# Installs and removes each artefact, and merges and unmerges the image, on
# a Debian 12 tree in an overlay, given each layout of /usr in turn: as
# Debian has it (/usr/sbin a directory), as Fedora 42 (/usr/sbin -> bin,
# /sbin -> usr/sbin) and as Arch (/usr/sbin -> bin, /sbin -> usr/bin).
# Installed or merged, the entries of /usr, /usr/sbin and /sbin are those
# from before apart from the package's own, with their types, modes, links
# and times; only a directory that gets a file of the package may be dated
# now, never the archive's time. After removal they are as before, and after
# the tarball's removal as the README says, so is every file of the tree.
# Needs root; the image only on a machine of its architecture.
set -eu
[ -n "${LAYOUT_TEST_NS:-}" ] || LAYOUT_TEST_NS=1 exec unshare -m --propagation private "$0" "$@"
deb=$(realpath "$1") rpm=$(realpath "$2") tarball=$(realpath "$3") raw=$(realpath "$4")
tests=$(dirname "$(realpath "$0")")
base=$("$tests/boot_tree.sh" bookworm)
scratch=$(mktemp -d)
trap 'umount -R "$scratch" 2>/dev/null || :; rm -rf "$scratch"' EXIT
fail() {
  echo "layout_test: $*" >&2
  exit 1
}
readme=$tests/../README.md
tarball_name=${tarball##*/}
# The README's commands: the installation, and the removal less what needs a
# running system.
install_tar=$(sed -n '/^(umask 022 && tar -xzf metadata-ipv6-.*\.tar\.gz/{N;p}' "$readme" | sed "s/metadata-ipv6-[^ ]*\.tar\.gz/$tarball_name/")
remove_tar=$(sed -n '/^  rm -f \/usr\/bin\/metadata-ipv6 /,/^  systemctl daemon-reload/p' "$readme" | grep -v daemon-reload)
[ -n "$install_tar" ] && [ -n "$remove_tar" ] || fail "no installation or removal of the tarball in the README"
case $(uname -m):$raw in
x86_64:*x86-64.raw | aarch64:*arm64.raw) merge=yes ;;
*) merge= ;;
esac

# LAYOUT TREE: gives the overlay's tree the layout.
layout() {
  case $1 in
  debian) ;;
  fedora | arch)
    for f in "$2"/usr/sbin/*; do
      [ -e "$2/usr/bin/${f##*/}" ] || [ -L "$2/usr/bin/${f##*/}" ] || mv "$f" "$2/usr/bin/"
    done
    rm -rf "$2/usr/sbin" "$2/sbin"
    ln -s bin "$2/usr/sbin"
    if [ "$1" = fedora ]; then ln -s usr/sbin "$2/sbin"; else ln -s usr/bin "$2/sbin"; fi
    ;;
  esac
  find "$2/usr" "$2/sbin" "$2/usr/sbin/" -maxdepth 1 -exec touch -h -d 2001-02-03 {} +
}

# TREE: each of /usr, /usr/sbin and /sbin itself, and what is in it, but the package's own.
entries() {
  for d in usr usr/sbin sbin; do
    find "$1/$d" -maxdepth 0 -printf "$d . %y %m >%l %T@\n"
    find "$1/$d/" -mindepth 1 -maxdepth 1 ! -name 'metadata-ipv6*' ! -name .systemd-sysext -printf "$d %f %y %m >%l %T@\n"
  done | sort
}

# WHAT BEFORE NOW [merged]: the entries must be those from before; times
# alike, or dated from this test's start on (a directory that got or lost a
# file of the package). While merged, overlayfs shows each directory that
# the image has too with the image's time: times are not compared then.
same() {
  [ "$(cut -d' ' -f1-5 "$2")" = "$(echo "$3" | cut -d' ' -f1-5)" ] || {
    echo "$3" | diff "$2" - >&2
    fail "$1: the system's entries changed"
  }
  [ -n "${4:-}" ] || echo "$3" | paste -d' ' "$2" - | awk -v what="$1" -v start="$start" '
    $6 != $12 && $12 < start { print what ": " $1 "/" $2 " dated " $12 " (was " $6 ")"; bad = 1 }
    END { exit bad }' >&2 || fail "$1: a system directory was dated"
}

files() { (cd "$1" && find . -path ./proc -prune -o -path ./var/lib -prune -o -printf '%p %y %m %l\n' | sort); }

# LAYOUT ARTEFACT: on an overlay of the tree, in this mount namespace.
run() {
  mount -t tmpfs tmpfs "$scratch"
  mkdir "$scratch/upper" "$scratch/work" "$scratch/t"
  mount -t overlay overlay -o "lowerdir=$base,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/t"
  t=$scratch/t
  layout "$1" "$t"
  entries "$t" >"$scratch/before"
  files "$t" >"$scratch/files"
  case $2 in
  deb)
    cp "$deb" "$t/tmp/p.deb"
    chroot "$t" dpkg -i --force-architecture /tmp/p.deb >/dev/null
    same "$1 deb installed" "$scratch/before" "$(entries "$t")" ""
    chroot "$t" dpkg --purge metadata-ipv6 >/dev/null
    rm "$t/tmp/p.deb"
    ;;
  rpm)
    rpm --root="$t" --initdb
    rpm --root="$t" -i --nodeps --ignorearch "$rpm" 2>/dev/null
    same "$1 rpm installed" "$scratch/before" "$(entries "$t")" ""
    rpm --root="$t" -e metadata-ipv6 2>/dev/null
    ;;
  tar)
    cp "$tarball" "$t/root/"
    # A hardened root's umask: the directories made are still everyone's to read.
    chroot "$t" sh -euc "umask 077 && cd /root && $install_tar"
    same "$1 tar installed" "$scratch/before" "$(entries "$t")" ""
    made=$(find "$t/usr" -type d -newer "$scratch/before" ! -perm 0755)
    [ -z "$made" ] || fail "$1: the tarball made directories not 0755: $made"
    mkdir -p "$t/run/metadata-ipv6" # as the unit leaves it
    chroot "$t" sh -euc "$remove_tar"
    rm "$t/root/$tarball_name"
    files "$t" | diff "$scratch/files" - >&2 || fail "$1: the tarball's removal as the README says left these"
    ;;
  raw)
    mkdir -p "$t/var/lib/extensions"
    cp "$raw" "$t/var/lib/extensions/metadata-ipv6.raw"
    systemd-sysext --root="$t" merge >/dev/null 2>&1
    test -x "$t/usr/bin/metadata-ipv6" || fail "$1: the image is not merged"
    same "$1 image merged" "$scratch/before" "$(entries "$t")" merged
    systemd-sysext --root="$t" unmerge >/dev/null 2>&1
    rm "$t/var/lib/extensions/metadata-ipv6.raw"
    ;;
  esac
  same "$1 $2 removed" "$scratch/before" "$(entries "$t")" ""
  umount "$t" "$scratch"
}

# systemd-sysext mounts in a namespace of its own and lets the mounts
# propagate back, and keeps its state in a /run that must be a mount.
mount --make-rshared /
mount -t tmpfs tmpfs /run
start=$(date +%s)
for l in debian fedora arch; do
  for a in deb rpm tar ${merge:+raw}; do
    run "$l" "$a"
    echo "layout_test: $l: $a as before"
  done
done
