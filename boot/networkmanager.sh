# The NetworkManager path: the values go into the link's active connection
# in memory only (--temporary), so that NetworkManager owns them, keeps them
# across its restart and a reapply, and forgets them at reboot. Sourced by
# metadata-ipv6-apply; sets $why and returns 75 or 1 on failure, and names
# in $undo what takes its steps back.

# 0 when NetworkManager manages the link, 1 when it does not, 2 while it has
# not made up its mind: it knows every link as unmanaged at first.
nm_claims() {
  command -v nmcli >/dev/null && [ "$(nmcli -t -f RUNNING general 2>/dev/null)" = running ] || return 1
  device=$(nmcli -g GENERAL.STATE device show "$iface" 2>/dev/null) || device=
  case $device in
  '' | "0 "* | "10 "*) [ "$(nmcli -t -f STARTUP general 2>/dev/null)" = started ] && return 1 || return 2 ;;
  esac
}

nm_get() { # SETTING
  nmcli --escape no -g "$1" connection show uuid "$uuid"
}

# 0 once NetworkManager has the device connected, 2 until then.
nm_ready() {
  case $(nmcli -g GENERAL.STATE device show "$iface" 2>/dev/null) in
  "100 "*) return 0 ;;
  *)
    why="NetworkManager has not connected $iface"
    return 2
    ;;
  esac
}

nm_apply() {
  how="handed to NetworkManager"
  changes=
  # A reapply needs a connected device, and it owns the connection's values.
  poll nm_ready || return
  uuid=$(nmcli -t -f UUID,DEVICE connection show --active |
    while IFS=: read -r u d; do [ "$d" != "$iface" ] || echo "$u"; done) ||
    permanent "cannot list NetworkManager's connections" || return
  [ -n "$uuid" ] || transient "NetworkManager has no active connection on $iface yet" || return
  method=$(nm_get ipv6.method) &&
    old_addresses=$(nm_get ipv6.addresses) &&
    old_gateway=$(nm_get ipv6.gateway) ||
    permanent "cannot read NetworkManager's connection $uuid" || return
  case $method in
  auto | dhcp | manual) ;;
  ignore) # NetworkManager leaves IPv6 on this link alone
    default_route_is_free && ip_apply || return
    how="set with ip; NetworkManager ignores IPv6 on $iface"
    return 0
    ;;
  *)
    permanent "NetworkManager's connection on $iface has ipv6.method $method; leaving it as it is"
    return
    ;;
  esac
  # An administrator's gateway is theirs, as a default route through
  # another link is on the other paths.
  case $old_gateway in
  '' | -- | "$gateway") ;;
  *)
    permanent "NetworkManager's connection on $iface has ipv6.gateway $old_gateway; not replacing it"
    return
    ;;
  esac
  case ", $old_addresses, " in
  *", $address, "*) [ "$old_gateway" = "$gateway" ] || changes=yes ;;
  *) changes=yes ;;
  esac
  if [ -n "$changes" ]; then
    undo=nm_undo
    why=$(nmcli connection modify --temporary uuid "$uuid" +ipv6.addresses "$address" ipv6.gateway "$gateway" 2>&1 &&
      nmcli device reapply "$iface" 2>&1) ||
      permanent "NetworkManager refused $address via $gateway on $iface: $why" || return
  fi
  poll usable nm_ready
}

nm_undo() {
  nmcli connection modify --temporary uuid "$uuid" ipv6.addresses "$old_addresses" ipv6.gateway "$old_gateway" \
    >/dev/null 2>&1 && nmcli device reapply "$iface" >/dev/null 2>&1 || :
}
