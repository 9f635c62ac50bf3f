# The systemd-networkd path: a drop-in for the link's .network file under
# /run, so that networkd itself owns the address and the route, keeps them
# when it restarts or reconfigures the link, and forgets them at reboot.
# Sourced by metadata-ipv6-apply; sets $why and returns 75 or 1 on failure,
# after undoing its own steps.

# The link's state file, which networkd keeps while it manages the link.
# (The index comes from netlink: /sys can show another namespace's links.)
networkd_state() {
  ifindex=$(ip -o link show dev "$iface" 2>/dev/null) &&
    cat "/run/systemd/netif/links/${ifindex%%:*}" 2>/dev/null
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
  file=$(networkd_state | sed -n 's/^NETWORK_FILE=//p')
  [ -n "$file" ] || permanent "systemd-networkd has no .network file for $iface" || return
  dir=/run/systemd/network/${file##*/}.d
  conf=$dir/60-metadata-ipv6.conf
  want="# Written by $me at boot, from the metadata service.
[Address]
Address=$address

[Route]
Gateway=$gateway"
  old=
  if [ -e "$conf" ]; then
    old=$(cat "$conf") || permanent "cannot read $conf" || return
  fi
  if [ "$old" != "$want" ]; then
    networkd_write "$want" || permanent "cannot write $conf" || return
    if ! why=$(networkctl reload 2>&1); then
      networkd_undo
      permanent "networkctl reload: $why"
      return
    fi
  fi
  wait_usable networkd_ready || {
    status=$?
    networkd_undo
    return $status
  }
}

networkd_write() { # TEXT; networkd reads it as another user
  (umask 022 && mkdir -p "$dir" && printf '%s\n' "$1" >"$conf.new" && mv -f "$conf.new" "$conf")
}

networkd_undo() {
  if [ -n "$old" ]; then
    networkd_write "$old" || :
  else
    rm -f "$conf" "$conf.new"
    rmdir "$dir" 2>/dev/null || :
  fi
  networkctl reload >/dev/null 2>&1 || :
}
