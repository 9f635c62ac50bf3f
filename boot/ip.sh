# The ip path, for links that no manager claims. Sourced by
# metadata-ipv6-apply; sets $why and returns 75 or 1 on failure, and names
# in $undo what takes its steps back.

ip_apply() {
  how="set with ip"
  read_link "$iface" &&
    had_ipv6=$(ip -6 -o addr show dev "$iface") &&
    had_address=$(ip -6 -o addr show dev "$iface" to "${address%/*}/128") &&
    had_route=$(ip -6 route show default via "$gateway" dev "$iface") &&
    onlink=$(ip -6 route show exact "$address" dev "$iface") ||
    permanent "cannot read the state of $iface" || return
  case $flags in
  *,UP,*) was_up=yes ;;
  *) was_up= ;;
  esac
  # An on-link route for the prefix that is there already stays the only
  # one: the kernel's, if we let it add one, would go with our address on a
  # rollback and could take the other with it.
  flags=
  [ -z "$onlink" ] || flags=noprefixroute

  undo=ip_undo
  if ! why=$(
    { [ -n "$was_up" ] || ip link set dev "$iface" up; } 2>&1 &&
      { [ -n "$had_address" ] || ip -6 addr add "$address" dev "$iface" $flags; } 2>&1 &&
      { [ -n "$had_route" ] || ip -6 route add default via "$gateway" dev "$iface"; } 2>&1
  ); then
    permanent "cannot configure $address via $gateway on $iface: $why"
    return
  fi
  poll usable
}

ip_undo() {
  [ -n "$had_route" ] || ip -6 route del default via "$gateway" dev "$iface" 2>/dev/null || :
  [ -n "$had_address" ] || ip -6 addr del "$address" dev "$iface" 2>/dev/null || :
  # Setting a link down drops its IPv6 addresses: only one that had none
  # goes down again.
  [ -n "$was_up" ] || [ -n "$had_ipv6" ] || ip link set dev "$iface" down 2>/dev/null || :
}
