# The systemd-networkd path: a drop-in for the link's .network file under
# /run (or, where that file could match other links, a copy of it for this
# link alone), so that networkd itself owns the address and the route,
# keeps them when it restarts or reconfigures the link, and forgets them at
# reboot. Sourced by metadata-ipv6-apply; sets $why and returns 75 or 1 on
# failure, and names in $undo what takes its steps back.

networkd_dirs="/etc/systemd/network /run/systemd/network /usr/local/lib/systemd/network /usr/lib/systemd/network /lib/systemd/network"

# The link's state file, which networkd keeps while it manages the link.
# (The index comes from netlink: /sys can show another namespace's links.)
networkd_state() {
  link=$(ip -o link show dev "$iface" 2>/dev/null) &&
    cat "/run/systemd/netif/links/${link%%:*}" 2>/dev/null
}

# 0 when networkd manages the link, 1 when it does not, 2 while it has not
# looked at the link yet. A running networkd keeps a state file for every
# link, lo's (index 1) among them; a stopped one leaves only its own.
networkd_claims() {
  command -v networkctl >/dev/null && [ -e /run/systemd/netif/state ] && [ -e /run/systemd/netif/links/1 ] ||
    return 1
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
  # networkd would not add our default route beside the administrator's.
  in_way=$(printf '%s\n' "$text" | networkd_gateways)
  [ -z "$in_way" ] ||
    permanent "$file or its drop-ins set an IPv6 default route ($in_way), which systemd-networkd would keep in place of ours; remove it or set METADATA_IPV6_MANAGER=none" ||
    return
  # Decided by the file, not by the links there are now: a file that could
  # match another link would give a drop-in's address to a link that comes
  # later too.
  if printf '%s\n' "$text" | networkd_alone; then
    conf=$dropin
    other=$own
    how="handed to systemd-networkd in $dropin"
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
    how="handed to systemd-networkd in $own, a copy of $file and its drop-ins for $iface alone: later changes to them reach $iface only when $me runs again"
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
    [ -d /run/systemd/network ] ||
      permanent "/run/systemd/network is missing: systemd-tmpfiles --create metadata-ipv6.conf makes it, as every boot does" ||
      return
    # A reload that changes the link's file makes networkd reconfigure it
    # and drop what it did not make there itself.
    networkd_foreign "$text" || return
    # Only directories this try makes go again: an empty one may be others'.
    made=
    for d in "${conf%/*}" /run/systemd/network; do [ -d "$d" ] || made="$made $d"; done
    undo=networkd_undo
    { networkd_write "$conf" "$want" && networkd_remove "$other"; } || permanent "cannot write $conf" || return
    why=$(networkctl reload 2>&1) || permanent "networkctl reload: $why" || return
  fi
  poll usable networkd_ready
}

# The config files named, read as networkd reads them: a byte
# order mark and CR line ends are no part of the text.
networkd_text() {
  LC_ALL=C awk 'FNR == 1 { sub(/^\357\273\277/, "") } { sub(/\r$/, ""); print }' "$@"
}

# FILE and its drop-ins, in the order networkd reads them, less ours: a
# drop-in's name in an earlier directory hides the same name in later ones,
# and one masked there (a link to /dev/null) hides them all.
networkd_read() { # FILE
  [ -r "$1" ] || return
  set -- "$1" $(networkd_dropins "${1##*/}.d" $networkd_dirs | grep -vxF "$dropin")
  networkd_text "$@"
}
networkd_dropins() { # DIR.d DIRECTORY...: the paths of the drop-ins in effect
  d=$1
  shift
  for name in $(for dir; do ls "$dir/$d" 2>/dev/null; done | grep '\.conf$' | LC_ALL=C sort -u); do
    for dir; do
      if [ -e "$dir/$d/$name" ] || [ -L "$dir/$d/$name" ]; then
        [ ! -f "$dir/$d/$name" ] || echo "$dir/$d/$name"
        break
      fi
    done
  done
}

# Whether the settings read on standard input can match this link alone:
# after every Name= line (an empty one resets the list), exactly its name.
# A MAC address is not enough: a VLAN or macvlan on the link shares it.
networkd_alone() {
  case $iface in *[][*?!]*) return 1 ;; esac
  LC_ALL=C awk -v name="$iface" '
    /^[ \t]*\[/ { in_match = $0 ~ /^[ \t]*\[Match\][ \t]*$/; next }
    !in_match || !/^[ \t]*Name[ \t]*=/ { next }
    { value = $0; sub(/^[^=]*=/, "", value); names = value ~ /^[ \t]*$/ ? "" : names " " value }
    END { n = split(names, a); exit !(n == 1 && a[1] == name) }'
}

# The IPv6 default routes other than ours that the settings on standard
# input configure: Gateway= in [Network], or a [Route] to ::/0.
networkd_gateways() {
  LC_ALL=C awk -v ours="$gateway" '
    function route() {
      if (section == "Route" && (gw ~ /:/ || gw == "_ipv6ra" || dst ~ /^::(\/0)?$/) && (dst == "" || dst ~ /^::(\/0)?$/) && tolower(gw) != ours)
        print "[Route]" (dst == "" ? "" : " Destination=" dst) (gw == "" ? "" : " Gateway=" gw)
      gw = dst = ""
    }
    /^[ \t]*\[/ { route(); section = $0; sub(/^[ \t]*\[/, "", section); sub(/\].*/, "", section); next }
    !/=/ { next }
    {
      key = $0; sub(/[ \t]*=.*/, "", key); sub(/^[ \t]*/, "", key)
      value = $0; sub(/^[^=]*=[ \t]*/, "", value); sub(/[ \t]*$/, "", value)
    }
    section == "Network" && key == "Gateway" && (value ~ /:/ || value == "_ipv6ra") && tolower(value) != ours { print "Gateway=" value }
    section == "Route" && key == "Gateway" { gw = value }
    section == "Route" && key == "Destination" { dst = value }
    END { route() }' | tr '\n' ',' | sed 's/,$//; s/,/, /g'
}

# Fails, naming them, when the link has addresses or routes that networkd
# did not make and would drop on reconfiguring it. networkd says which are
# whose (--json, systemd 250 on); older ones leave the kernel's view and
# the file: what neither the file nor a lease explains is in the way.
networkd_foreign() { # TEXT
  keep=$(printf '%s\n' "$1" | LC_ALL=C awk '
    /^[ \t]*\[/ { network = $0 ~ /^[ \t]*\[Network\]/; next }
    network && /^[ \t]*KeepConfiguration[ \t]*=/ { v = tolower($0); sub(/^[^=]*=[ \t]*/, "", v); sub(/[ \t]*$/, "", v) }
    network && /^[ \t]*CriticalConnection[ \t]*=[ \t]*(yes|true|1|on)[ \t]*$/ { v = "yes" }
    END { print (v ~ /^(yes|true|1|on)$/ ? "yes" : v ~ /^(static|dhcp)$/ ? v : "no") }')
  foreign_routes=yes
  main=$(for d in /etc /run /usr/local/lib /usr/lib; do
    [ ! -f "$d/systemd/networkd.conf" ] || { echo "$d/systemd/networkd.conf" && break; }
  done)
  manage=$(networkd_text $main $(networkd_dropins networkd.conf.d /etc/systemd /run/systemd /usr/local/lib/systemd /usr/lib/systemd) </dev/null |
    LC_ALL=C awk '
      /^[ \t]*\[/ { network = $0 ~ /^[ \t]*\[Network\]/; next }
      network && /^[ \t]*ManageForeignRoutes[ \t]*=/ { v = tolower($0); sub(/^[^=]*=[ \t]*/, "", v); sub(/[ \t]*$/, "", v) }
      END { print v }')
  case $manage in no | false | 0 | off) foreign_routes= ;; esac
  in_way=
  json=$(networkctl --json=short status "$iface" 2>/dev/null) || json=
  case $json in
  # KeepConfiguration=yes keeps all since systemd 250 (and 247 no other
  # routes than static and DHCP ones).
  *'"ConfigSource"'*) [ "$keep" = yes ] || in_way=$(printf '%s\n' "$json" | networkd_json) ;;
  *) in_way=$(networkd_kernel "$1") ;;
  esac || permanent "cannot read what is on $iface" || return
  [ -z "$in_way" ] ||
    permanent "$iface has addresses or routes that systemd-networkd did not make and would drop on taking up ours: $in_way; set KeepConfiguration=yes in [Network] of $file or a drop-in, or METADATA_IPV6_MANAGER=none"
}

# The foreign ones in networkd's own view: all but the kernel's, its IPv6
# link-local addresses and those KeepConfiguration= or ManageForeignRoutes=
# keep; ours would be taken up, not dropped.
networkd_json() {
  LC_ALL=C awk -v keep="$keep" -v routes="$foreign_routes" -v ours="${address%/*}" -v gw="$gateway" '
    function field(o, key,   i, v) {
      i = index(o, "\"" key "\":")
      if (!i) return ""
      v = substr(o, i + length(key) + 3)
      if (v ~ /^\[/) return substr(v, 2, index(v, "]") - 2)
      if (v ~ /^"/) { v = substr(v, 2); return substr(v, 1, index(v, "\"") - 1) }
      match(v, /^[^,}]*/)
      return substr(v, 1, RLENGTH)
    }
    function text(bytes,   a, g, i, s, best, len, run, start) {
      if (split(bytes, a, ",") == 4) return a[1] "." a[2] "." a[3] "." a[4]
      best = -1; len = 1; run = 0
      for (i = 0; i < 8; i++) {
        g[i] = sprintf("%x", a[2 * i + 1] * 256 + a[2 * i + 2])
        if (g[i] != "0") { run = 0; continue }
        if (!run++) start = i
        if (run > len) { len = run; best = start }
      }
      s = ""
      for (i = 0; i < 8; i++) {
        if (i == best) { s = s "::"; i += len - 1; continue }
        s = s (s == "" || s ~ /:$/ ? "" : ":") g[i]
      }
      return s
    }
    function objects(key, out,   i, rest) {
      i = index($0, "\"" key "\":[{")
      if (!i) return 0
      rest = substr($0, i + length(key) + 5)
      rest = substr(rest, 1, index(rest, "}]") - 1)
      gsub(/\},\{/, "\n", rest)
      return split(rest, out, "\n")
    }
    {
      n = objects("Addresses", a)
      for (i = 1; i <= n; i++) {
        if (field(a[i], "ConfigSource") != "foreign") continue
        addr = text(field(a[i], "Address"))
        if (addr ~ /^fe[89ab]/ || addr == ours) continue
        permanent = field(a[i], "FlagsString") ~ /permanent/
        if ((keep == "static" && permanent) || (keep == "dhcp" && !permanent)) continue
        out = out ", " addr "/" field(a[i], "PrefixLength")
      }
      n = routes ? objects("Routes", r) : 0
      for (i = 1; i <= n; i++) {
        proto = field(r[i], "Protocol")
        if (field(r[i], "ConfigSource") != "foreign" || proto == 2) continue
        if ((keep == "static" && proto == 4) || (keep == "dhcp" && proto == 16)) continue
        dst = text(field(r[i], "Destination")) "/" field(r[i], "DestinationPrefixLength")
        via = field(r[i], "Gateway") == "" ? "" : text(field(r[i], "Gateway"))
        if (dst ~ /^::?\/0$/ && via == gw) continue
        out = out ", route " dst (via == "" ? "" : " via " via) " (" field(r[i], "ProtocolString") ")"
      }
      print substr(out, 3)
    }'
}

# The same from the kernel's view, where networkd cannot say: in the way is
# an address that is not IPv6 link-local, the file's own, a lease's,
# IPv4 link-local or a dynamic IPv6 one (networkd's DHCP, IPv4LL and
# SLAAC), and a route of a protocol other than the kernel's, DHCP's and
# router advertisements', or static where the file configures routes.
networkd_kernel() { # TEXT
  link=$(ip -o link show dev "$iface") || return
  lease=$(sed -n 's/^ADDRESS=//p' "/run/systemd/netif/leases/${link%%:*}" 2>/dev/null) || :
  static=
  ! printf '%s\n' "$1" | grep -Eq '^[ \t]*(Gateway|Destination)[ \t]*=' || static=yes
  {
    printf '%s\n' "$1" | sed -n 's/^[ \t]*Address[ \t]*=[ \t]*\([^ \t]*\).*/file \1/p'
    echo "lease $lease"
    ip -o addr show dev "$iface" | sed 's/^/addr /' &&
      { [ -z "$foreign_routes" ] || { ip -4 -o route show table all dev "$iface" && ip -6 -o route show table all dev "$iface"; }; } |
      sed 's/^/route /'
  } | LC_ALL=C awk -v keep="$keep" -v static="$static" -v ours="$address" -v gw="$gateway" '
    $1 == "file" { file[tolower($2)] = 1; next }
    $1 == "lease" { lease = $2; next }
    $1 == "addr" {
      a = $5; forever = / valid_lft forever /
      if ((a ~ /^fe[89ab]/ && $4 == "inet6") || a == ours || a in file || (lease != "" && index(a, lease "/") == 1)) next
      if ((a ~ /^169\.254\./ && / scope link /) || ($4 == "inet6" && !forever)) next
      if (keep == "yes" || (keep == "static" && forever) || (keep == "dhcp" && !forever)) next
      out = out ", " a
      next
    }
    $1 == "route" {
      proto = " " $0 " "; sub(/.* proto /, "", proto); sub(/ .*/, "", proto)
      if (proto == "kernel" || proto == "dhcp" || proto == "ra" || (proto == "static" && (static || keep ~ /yes|static/))) next
      if ($0 ~ ("^route default via " gw " ")) next
      out = out ", route " $2 ($3 == "via" ? " via " $4 : "") " (" (proto ~ /^[0-9a-z]+$/ && $0 ~ / proto / ? proto : "boot") ")"
    }
    END { print substr(out, 3) }'
}

networkd_write() { # PATH TEXT; networkd reads it as another user
  (umask 022 && mkdir -p "${1%/*}" && printf '%s\n' "$2" >"$1.new" && mv -f "$1.new" "$1")
}

networkd_remove() { # PATH
  rm -f "$1" "$1.new"
}

networkd_undo() {
  if [ -n "$old" ]; then
    networkd_write "$conf" "$old" || :
  else
    networkd_remove "$conf" || :
  fi
  [ -z "$old_other" ] || networkd_write "$other" "$old_other" || :
  for d in $made; do rmdir "$d" 2>/dev/null || :; done
  networkctl reload >/dev/null 2>&1 || :
}
