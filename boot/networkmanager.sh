# The NetworkManager path: the values go into the link's active connection
# in memory only (--temporary), so that NetworkManager owns them, keeps them
# across its restart and a reapply, and forgets them at reboot. Sourced by
# metadata-ipv6-apply; sets $why and returns 75 or 1 on failure, and names
# in $undo what takes its steps back.

nm_manages() {
  command -v nmcli >/dev/null &&
    [ "$(nmcli -t -f RUNNING general 2>/dev/null)" = running ] &&
    device=$(nmcli -g GENERAL.STATE device show "$iface" 2>/dev/null) || return 1
  case $device in '' | "10 "*) return 1 ;; esac # 10 (unmanaged)
}

nm_get() { # SETTING
  nmcli --escape no -g "$1" connection show uuid "$uuid"
}

# 0 once NetworkManager has the device connected, 1 until then.
nm_ready() {
  case $(nmcli -g GENERAL.STATE device show "$iface" 2>/dev/null) in
  "100 "*) return 0 ;;
  *) return 1 ;;
  esac
}

nm_apply() {
  how="handed to NetworkManager"
  changes=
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
  *) permanent "NetworkManager's connection on $iface has ipv6.method $method; leaving it as it is" ; return ;;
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
  wait_usable nm_ready
}

nm_undo() {
  nmcli connection modify --temporary uuid "$uuid" ipv6.addresses "$old_addresses" ipv6.gateway "$old_gateway" \
    >/dev/null 2>&1 && nmcli device reapply "$iface" >/dev/null 2>&1 || :
}
