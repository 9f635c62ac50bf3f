# The systemd-networkd path: a drop-in for the link's .network file under
# /run (or, where that file could match other links too, a copy of it for
# this link alone), so that networkd itself owns the address and the route,
# keeps them when it restarts or reconfigures the link, and forgets them at
# reboot. Sourced by metadata-ipv6-apply; sets $why and returns 75 or 1 on
# failure, and names in $undo what takes its steps back.

# The link's state file, which networkd keeps while it manages the link.
# (The index comes from netlink: /sys can show another namespace's links.)
networkd_state() {
  link=$(ip -o link show dev "$iface" 2>/dev/null) &&
    cat "/run/systemd/netif/links/${link%%:*}" 2>/dev/null
}

# 0 when networkd manages the link, 1 when it does not, 2 while it has not
# looked at the link yet. It writes its own state file once running.
networkd_claims() {
  command -v networkctl >/dev/null && [ -e /run/systemd/netif/state ] || return 1
  state=$(networkd_state) || return 2
  case $nl$state$nl in
  *"${nl}ADMIN_STATE=pending$nl"* | *"${nl}ADMIN_STATE=initialized$nl"*) return 2 ;;
  *"${nl}ADMIN_STATE=unmanaged$nl"* | *"${nl}ADMIN_STATE=linger$nl"*) return 1 ;;
  *"${nl}NETWORK_FILE=/"*) return 0 ;;
  *) return 1 ;;
  esac
}

# Usable on a link networkd has not given up on. Whatever else it is still
# at on the link (IPv4, DHCP) is not ours to wait for.
networkd_ready() {
  case $nl$(networkd_state)$nl in
  *"${nl}ADMIN_STATE=failed$nl"*)
    why="systemd-networkd failed to configure $iface with $address via $gateway (journalctl -u systemd-networkd)"
    return 1
    ;;
  esac
}

networkd_apply() {
  how="handed to systemd-networkd"
  command -v networkctl >/dev/null || permanent "networkctl is not on PATH" || return
  file=$(networkd_state | sed -n 's/^NETWORK_FILE=//p')
  [ -n "$file" ] || permanent "systemd-networkd has no .network file for $iface" || return
  own=/run/systemd/network/00-metadata-ipv6-$iface.network
  head="# Written by $me at boot, from the metadata service."
  if [ "$file" = "$own" ]; then # an earlier run's: made afresh from what it copies
    file=$(sed -n 's/^# A copy of \([^ ,]*\).*/\1/p' "$own")
    [ -n "$file" ] || permanent "cannot tell which file $own copies" || return
  fi
  dropin=/run/systemd/network/${file##*/}.d/60-metadata-ipv6.conf
  values="[Address]
Address=$address

[Route]
Gateway=$gateway"
  text=$(networkd_read "$file") || permanent "cannot read $file" || return
  # Decided by the file, not by the links there are now: a file that could
  # match another link would give a drop-in's address to a link that comes
  # later too.
  if printf '%s\n' "$text" | networkd_alone; then
    conf=$dropin
    other=$own
    want="$head
$values"
  else
    # A file of its own, first in networkd's order, with that file's
    # settings and drop-ins but a [Match] for this link alone.
    [ "$(printf '%s\n' "${own##*/}" "${file##*/}" | LC_ALL=C sort | head -n 1)" = "${own##*/}" ] ||
      permanent "$file, which can match other links, sorts before ${own##*/}; give $iface a .network file of its own" ||
      return
    settings=$(printf '%s\n' "$text" | awk '/^[ \t]*\[/ { skip = $0 ~ /^[ \t]*\[Match\][ \t]*$/ } !skip')
    conf=$own
    other=$dropin
    want="$head
# A copy of $file for $iface alone, as that file can match other links too.
[Match]
Name=$iface

$settings

$values"
  fi
  # What was there, to put back on a failure; the other form, an earlier
  # run's choice, goes.
  old=
  old_other=
  if [ -e "$conf" ]; then
    old=$(cat "$conf") || permanent "cannot read $conf" || return
  fi
  if [ -e "$other" ]; then
    old_other=$(cat "$other") || permanent "cannot read $other" || return
  fi
  if [ "$old" != "$want" ] || [ -n "$old_other" ]; then
    undo=networkd_undo
    { networkd_write "$conf" "$want" && networkd_remove "$other"; } || permanent "cannot write $conf" || return
    why=$(networkctl reload 2>&1) || permanent "networkctl reload: $why" || return
  fi
  poll usable networkd_ready
}

# Whether the [Match] read on standard input can match this link alone: its
# names are exactly this link's, or its MAC addresses exactly this link's.
networkd_alone() {
  mac=$(ip -o link show dev "$iface")
  case $mac in
  *" link/ether "*)
    mac=${mac#* link/ether }
    mac=${mac%% *}
    ;;
  *) mac= ;;
  esac
  LC_ALL=C awk -v name="$iface" -v mac="$mac" '
    /^[ \t]*\[/ { in_match = $0 ~ /^[ \t]*\[Match\][ \t]*$/; next }
    !in_match || /^[ \t]*([#;]|$)/ { next }
    {
      key = $0; sub(/[ \t]*=.*/, "", key); sub(/^[ \t]*/, "", key)
      value = $0; sub(/^[^=]*=/, "", value)
      if (key == "Name") names = value ~ /^[ \t]*$/ ? "" : names " " value
      else if (key == "MACAddress") macs = value ~ /^[ \t]*$/ ? "" : macs " " tolower(value)
    }
    END {
      n = split(names, a); m = split(macs, b)
      exit !((n == 1 && a[1] == name) || (m == 1 && mac != "" && b[1] == mac))
    }'
}

# FILE and its drop-ins, in the order networkd reads them (a drop-in's name
# in an earlier directory hides the same name in later ones), less ours.
networkd_read() { # FILE
  dirs="/etc/systemd/network /run/systemd/network /usr/local/lib/systemd/network /usr/lib/systemd/network"
  cat "$1" 2>/dev/null || return
  for name in $(for d in $dirs; do ls "$d/${1##*/}.d" 2>/dev/null; done | grep '\.conf$' | LC_ALL=C sort -u); do
    for d in $dirs; do
      if [ -f "$d/${1##*/}.d/$name" ]; then
        [ "$d/${1##*/}.d/$name" = "$dropin" ] || cat "$d/${1##*/}.d/$name"
        break
      fi
    done
  done
}

networkd_write() { # PATH TEXT; networkd reads it as another user
  (umask 022 && mkdir -p "${1%/*}" && printf '%s\n' "$2" >"$1.new" && mv -f "$1.new" "$1")
}

networkd_remove() { # PATH, and its drop-in directory if that is left empty
  rm -f "$1" "$1.new" || return
  case ${1%/*} in *.d) rmdir "${1%/*}" 2>/dev/null || : ;; esac
}

networkd_undo() {
  if [ -n "$old" ]; then
    networkd_write "$conf" "$old" || :
  else
    networkd_remove "$conf" || :
  fi
  [ -z "$old_other" ] || networkd_write "$other" "$old_other" || :
  networkctl reload >/dev/null 2>&1 || :
}
