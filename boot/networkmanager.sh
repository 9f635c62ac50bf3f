# The NetworkManager path. Every change to a device's applied connection
# (nmcli device modify, connection modify --temporary and reapply, the
# Reapply D-Bus method with or without its flags) makes NetworkManager
# delete and re-add the link's other IPv6 addresses, the link-local one
# among them, and their routes: 1.42 turns IPv6 off and on; 1.52 and 1.58
# delete and re-add them as well. So its connection stays as it is, on disk
# and in memory; its settings are only checked for what would fight our
# address or route, and ip sets them, in memory only. NetworkManager leaves
# addresses and routes it did not make alone, across its restart too; a
# reapply or a new activation of the connection (after some seconds without
# carrier) drops them. Sourced by metadata-ipv6-apply; sets $why and
# returns 75 or 1 on failure, and names in $undo what takes its steps back.

# 0 when NetworkManager manages the link, 1 when it does not, 2 while it has
# not made up its mind: it knows every link as unmanaged at first. A link it
# only watches (connected externally) is not its to configure.
nm_claims() {
  command -v nmcli >/dev/null && [ "$(nmcli -t -f RUNNING general 2>/dev/null)" = running ] || return 1
  device=$(nmcli -g GENERAL.STATE device show "$iface" 2>/dev/null) || device=
  case $device in
  *"(externally)"*) return 1 ;;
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
  poll nm_ready || return
  case $(nmcli -g GENERAL.STATE device show "$iface" 2>/dev/null) in
  *"(externally)"*)
    ip_apply || return
    how="set with ip; NetworkManager only watches $iface"
    return 0
    ;;
  esac
  uuid=$(nmcli -t -f UUID,DEVICE connection show --active |
    while IFS=: read -r u d; do [ "$d" != "$iface" ] || echo "$u"; done) ||
    permanent "cannot list NetworkManager's connections" || return
  [ -n "$uuid" ] || transient "NetworkManager has no active connection on $iface yet" || return
  method=$(nm_get ipv6.method) && gateway_set=$(nm_get ipv6.gateway) ||
    permanent "cannot read NetworkManager's connection $uuid" || return
  case $method in
  auto | dhcp | manual) ;;
  ignore) # NetworkManager leaves IPv6 on this link alone
    ip_apply || return
    how="set with ip; NetworkManager ignores IPv6 on $iface"
    return 0
    ;;
  *)
    permanent "NetworkManager's connection on $iface has ipv6.method $method; leaving it as it is"
    return
    ;;
  esac
  # What the administrator said about the default route stands.
  case $gateway_set in
  '' | -- | "$gateway") ;;
  *)
    permanent "NetworkManager's connection on $iface has ipv6.gateway $gateway_set; not replacing it"
    return
    ;;
  esac
  never_default=$(nm_get ipv6.never-default) && routes=$(nm_get ipv6.routes) ||
    permanent "cannot read NetworkManager's connection $uuid" || return
  [ "$never_default" != yes ] ||
    permanent "NetworkManager's connection on $iface has ipv6.never-default yes; not adding a default route (clear it, or set METADATA_IPV6_MANAGER=none)" ||
    return
  case ", $routes," in
  *", ::/0 "* | *", ::/0,"*) # its own default route would win over ours
    permanent "NetworkManager's connection on $iface has a default route in ipv6.routes: $routes; not adding another"
    return
    ;;
  esac
  ip_apply || return
  how="set with ip beside NetworkManager's connection on $iface"
  poll nm_ready
}
