# The systemd-networkd path: a drop-in for the link's .network file under
# /run (or, where that file matches other links too, a copy of it for this
# link alone), so that networkd itself owns the address and the route, keeps
# them when it restarts or reconfigures the link, and forgets them at reboot.
# Sourced by metadata-ipv6-apply; sets $why and returns 75 or 1 on failure,
# and names in $undo what takes its steps back.

# The link's state file, which networkd keeps while it manages the link.
# (The index comes from netlink: /sys can show another namespace's links.)
networkd_state() {
  link=$(ip -o link show dev "$iface" 2>/dev/null) &&
    cat "/run/systemd/netif/links/${link%%:*}" 2>/dev/null
}

networkd_manages() {
  command -v networkctl >/dev/null && state=$(networkd_state) || return 1
  case $nl$state$nl in
  *"${nl}ADMIN_STATE=unmanaged$nl"* | *"${nl}ADMIN_STATE=linger$nl"*) return 1 ;;
  *"${nl}NETWORK_FILE=/"*) ;;
  *) return 1 ;;
  esac
}

# 0 when networkd has configured the link, 1 while it is at it, 2 if it failed.
networkd_ready() {
  case $nl$(networkd_state)$nl in
  *"${nl}ADMIN_STATE=configured$nl"*) return 0 ;;
  *"${nl}ADMIN_STATE=failed$nl"*)
    why="systemd-networkd failed to configure $iface with $address via $gateway (journalctl -u systemd-networkd)"
    return 2
    ;;
  *) return 1 ;;
  esac
}

networkd_apply() {
  how="handed to systemd-networkd"
  command -v networkctl >/dev/null || permanent "networkctl is not on PATH" || return
  link=$(ip -o link show dev "$iface") || permanent "cannot read $iface" || return
  ifindex=${link%%:*}
  file=$(networkd_state | sed -n 's/^NETWORK_FILE=//p')
  [ -n "$file" ] || permanent "systemd-networkd has no .network file for $iface" || return
  values="[Address]
Address=$address

[Route]
Gateway=$gateway"
  own=/run/systemd/network/00-metadata-ipv6-$iface.network
  head="# Written by $me at boot, from the metadata service."
  if [ "$file" = "$own" ]; then # an earlier run's: made afresh from what it copies
    file=$(sed -n 's/^# A copy of \(.*\), which other links share, for this one alone\.$/\1/p' "$own")
    [ -n "$file" ] || permanent "cannot tell which file $own copies" || return
  fi
  if networkd_shared; then
    # A drop-in would give the address to every link that file matches:
    # this link gets a file of its own instead, first in networkd's order,
    # with that file's settings and drop-ins but a [Match] for it alone.
    [ "$(printf '%s\n' "${own##*/}" "${file##*/}" | LC_ALL=C sort | head -n 1)" = "${own##*/}" ] ||
      permanent "$file, shared with other links, sorts before ${own##*/}; give $iface a .network file of its own" ||
      return
    [ -r "$file" ] || permanent "cannot read $file" || return
    dir=/run/systemd/network
    conf=$own
    settings=$(networkd_settings "$file")
    want="$head
# A copy of $file, which other links share, for this one alone.
[Match]
Name=$iface

$settings

$values"
  else
    dir=/run/systemd/network/${file##*/}.d
    conf=$dir/60-metadata-ipv6.conf
    want="$head
$values"
  fi
  old=
  if [ -e "$conf" ]; then
    old=$(cat "$conf") || permanent "cannot read $conf" || return
  fi
  if [ "$old" != "$want" ]; then
    undo=networkd_undo
    networkd_write "$want" || permanent "cannot write $conf" || return
    why=$(networkctl reload 2>&1) || permanent "networkctl reload: $why" || return
  fi
  wait_usable networkd_ready
}

# Whether another link's state names the same .network file.
networkd_shared() {
  for other in /run/systemd/netif/links/*; do
    [ "${other##*/}" != "$ifindex" ] || continue
    ! grep -qxF "NETWORK_FILE=$file" "$other" 2>/dev/null || return 0
  done
  return 1
}

# FILE and its drop-ins, in the order networkd reads them (a drop-in's name
# in an earlier directory hides the same name in later ones), less [Match].
networkd_settings() { # FILE
  dirs="/etc/systemd/network /run/systemd/network /usr/local/lib/systemd/network /usr/lib/systemd/network"
  {
    cat "$1"
    for name in $(for d in $dirs; do ls "$d/${1##*/}.d" 2>/dev/null; done | grep '\.conf$' | LC_ALL=C sort -u); do
      for d in $dirs; do
        if [ -f "$d/${1##*/}.d/$name" ]; then
          cat "$d/${1##*/}.d/$name"
          break
        fi
      done
    done
  } | awk '/^[ \t]*\[/ { skip = $0 ~ /^[ \t]*\[Match\][ \t]*$/ } !skip'
}

networkd_write() { # TEXT; networkd reads it as another user
  (umask 022 && mkdir -p "$dir" && printf '%s\n' "$1" >"$conf.new" && mv -f "$conf.new" "$conf")
}

networkd_undo() {
  if [ -n "$old" ]; then
    networkd_write "$old" || :
  else
    rm -f "$conf" "$conf.new"
    case $dir in *.d) rmdir "$dir" 2>/dev/null || : ;; esac
  fi
  networkctl reload >/dev/null 2>&1 || :
}
