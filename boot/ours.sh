# What is ours in the kernel, and how it goes in and out. Sourced by
# metadata-ipv6-apply.
#
# Ours is known by identity, never by a likeness: the address on its link
# with its prefix length and noprefixroute; routes in the main table with
# our protocol number and metric. Every removal names all of these, so the
# kernel cannot pick a route of somebody else's that looks the same.
proto=166  # named metadata-ipv6 in iproute2's rt_protos.d, where it reads /usr/share
metric=1023  # wins over the kernel's and networkd's 1024, loses to what an administrator set lower
ours="table main proto $proto metric $metric"

# The on-link prefix of $address ("2001:db8::/64"), or nothing for a /128.
prefix() {
  [ "${address##*/}" != 128 ] || return 0
  network=$(network_of "${address%/*}" "${address##*/}")
  echo "$network/${address##*/}"
}

# The network of IPv6 address $1 for prefix length $2.
network_of() {
  p=$2 out=
  for g in $(groups "$1"); do
    if [ "$p" -ge 16 ]; then
      v=$((0x$g))
    elif [ "$p" -le 0 ]; then
      v=0
    else
      v=$((0x$g & (0xffff << (16 - p)) & 0xffff))
    fi
    p=$((p - 16))
    out=$out:$(printf %x "$v")
  done
  canonical "${out#:}"
}

# Whether $gateway is on the prefix's link without help: link-local, or
# inside the prefix.
gateway_on_link() {
  case $gateway in fe[89ab]?:*) return 0 ;; esac
  [ -n "$net" ] && [ "$(network_of "$gateway" "${address##*/}")/${address##*/}" = "$net" ]
}

# What of ours is there now: $have_address, $have_prefix (ours, or an equal
# on-link route of somebody else's), $have_route.
look() {
  net=$(prefix)
  onlink=
  gateway_on_link || onlink=onlink
  have_address=$(ip -6 -o addr show dev "$iface" to "${address%/*}/128") &&
    have_prefix=$([ -z "$net" ] || ip -6 route show table main exact "$net" dev "$iface") &&
    have_route=$(ip -6 route show default via "$gateway" dev "$iface" $ours) ||
    permanent "cannot read the state of $iface"
}

# Adds what of ours is missing; names each step in $added for ours_undo.
ours_add() {
  if [ -n "$adopt" ]; then # in place, so that it stays usable
    why=$(ip -6 addr change "$address" dev "$iface" noprefixroute 2>&1) || return 1
    adopt=
  fi
  look || return
  added=
  if [ -z "$have_address" ]; then
    why=$(ip -6 addr add "$address" dev "$iface" noprefixroute 2>&1) || {
      case $why in *"ermission denied"* | *"IPv6 is disabled"*) why="IPv6 is disabled on $iface (its disable_ipv6 setting): $why" ;; esac
      return 1
    }
    added="$added address"
  fi
  if [ -z "$have_prefix" ] && [ -n "$net" ]; then
    why=$(ip -6 route add "$net" dev "$iface" $ours 2>&1) || return 1
    added="$added prefix"
  fi
  if [ -z "$have_route" ]; then
    why=$(ip -6 route add default via "$gateway" dev "$iface" $ours $onlink 2>&1) || return 1
    added="$added route"
  fi
}

# Takes out what ours_add added, exactly.
ours_undo() {
  case " $added " in *" route "*) ip -6 route del default via "$gateway" dev "$iface" $ours 2>/dev/null || : ;; esac
  case " $added " in *" prefix "*) ip -6 route del "$net" dev "$iface" $ours 2>/dev/null || : ;; esac
  case " $added " in *" address "*) ip -6 addr del "$address" dev "$iface" 2>/dev/null || : ;; esac
  added=
}

# Takes out all of ours for the values in $iface, $address, $gateway.
ours_del() {
  added="address prefix route"
  net=$(prefix)
  ours_undo
}

# Whether the address is ours or free: anywhere, in any other form, it is
# somebody else's to manage. Ours: on this link, this prefix length, no
# peer, no lifetimes, noprefixroute.
address_is_free() {
  copies=$(ip -6 -o addr show to "${address%/*}/128") || permanent "cannot read the addresses" || return
  [ -n "$copies" ] || return 0
  case $copies in
  *"$nl"* | *dadfailed* | *deprecated*) ;;
  *"valid_lft forever preferred_lft forever"*)
    set -f
    set -- $copies
    set +f
    if [ "$2 $3 $5" = "$iface inet6 scope" ] && [ "${4#*/}" = "${address##*/}" ]; then
      case $copies in *" noprefixroute "*) return 0 ;; esac
      # Releases before 1.4.0 left out noprefixroute; the package's upgrade
      # from one that configured this boot leaves word of it.
      [ ! -e "$rundir/earlier" ] || {
        adopt=yes
        return 0
      }
    fi
    ;;
  esac
  permanent "${address%/*} is already configured, not as ours; leaving it as it is: $(echo "$copies" | tr -s ' \\' ' ')"
}

# A default route in the main table that would win over ours, or that sends
# this link's traffic to another gateway: ours would not be used, or would
# fight it. One through the same gateway and link is the same way out.
default_route_is_free() {
  routes=$(ip -6 -o route show table main default) || permanent "cannot read the routes" || return
  in_way=$(echo "$routes" | while read -r route; do
    case " $route " in
    "  " | *" proto $proto "* | *" proto metadata-ipv6 "*) continue ;;
    *" dev $iface "*) ;;
    *)
      m=${route##* metric }
      m=${m%% *}
      case $m in '' | *[!0-9]*) ;; *) [ "$m" -le "$metric" ] || continue ;; esac
      ;;
    esac
    case $route in "default via $gateway dev $iface "*) continue ;; esac
    echo "$route"
  done)
  [ -z "$in_way" ] ||
    permanent "a default route of others' is in the way: $(echo "$in_way" | tr -s ' \\' ' ' | awk 'NR > 1 { printf "; " } { printf "%s", $0 }')" \
      "Remove it, give it a metric above $metric, or have it go through $gateway on $iface."
}
