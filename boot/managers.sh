# The link managers, asked and never edited: who has taken up the link, and
# whether what it applied stands against our address or route. Sourced by
# metadata-ipv6-apply; each check sets $why (and $hint) and returns 75 or 1
# on failure.

# systemd-networkd: 0 when it manages the link, 1 when it does not, 2 while
# it has not looked at the link yet. A running networkd keeps a state file
# for every link, lo's (index 1) among them; a stopped one leaves only its
# own. (The index comes from netlink: /sys can show another namespace's.)
networkd_claims() {
  command -v networkctl >/dev/null && [ -e /run/systemd/netif/state ] && [ -e /run/systemd/netif/links/1 ] ||
    return 1
  state=$(cat "/run/systemd/netif/links/${link%%:*}" 2>/dev/null) || return 2
  case $nl$state$nl in
  *"${nl}ADMIN_STATE=pending$nl"* | *"${nl}ADMIN_STATE=initialized$nl"*) return 2 ;;
  *"${nl}ADMIN_STATE=unmanaged$nl"* | *"${nl}ADMIN_STATE=linger$nl"*) return 1 ;;
  *"${nl}NETWORK_FILE=/"*) return 0 ;;
  *) return 1 ;;
  esac
}

# NetworkManager: 0 when it manages the link, 1 when it does not, 2 while
# it has not made up its mind: it knows every link as unmanaged at first.
# A link it only watches (connected externally) is not its to configure.
nm_claims() {
  command -v nmcli >/dev/null && [ "$(nmcli -t -f RUNNING general 2>/dev/null)" = running ] || return 1
  device=$(nmcli -g GENERAL.STATE device show "$iface" 2>/dev/null) || device=
  case $device in
  *"(externally)"*) return 1 ;;
  '' | "0 "* | "10 "*) [ "$(nmcli -t -f STARTUP general 2>/dev/null)" = started ] && return 1 || return 2 ;;
  esac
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

# The settings NetworkManager applied to the device, which may differ from
# its saved profile (nmcli device modify), as SETTING.KEY=VALUE lines for
# the values of basic types. busctl prints a D-Bus value as its signature,
# then each array's length before its elements, each variant's signature
# before its value, and strings quoted with C escapes.
nm_applied() {
  device=$(busctl call org.freedesktop.NetworkManager /org/freedesktop/NetworkManager \
    org.freedesktop.NetworkManager GetDeviceByIpIface s "$iface") || return
  device=${device#o \"}
  busctl call org.freedesktop.NetworkManager "${device%\"}" org.freedesktop.NetworkManager.Device \
    GetAppliedConnection u 0 | LC_ALL=C awk '
    function tok(   t, j, c) {
      while (substr(s, i, 1) == " ") i++
      if (substr(s, i, 1) == "\"") {
        for (j = i + 1; j <= length(s); j++) {
          c = substr(s, j, 1)
          if (c == "\\") j++
          else if (c == "\"") break
        }
        t = substr(s, i + 1, j - i - 1)
        i = j + 1
        return t
      }
      for (j = i; j <= length(s) && substr(s, j, 1) != " "; j++);
      t = substr(s, i, j - i)
      i = j
      return t
    }
    # The length of the first complete type in signature g.
    function first(g,   k, d, c) {
      for (k = 1; substr(g, k, 1) == "a"; k++);
      c = substr(g, k, 1)
      if (c != "(" && c != "{") return k
      for (d = 0; k <= length(g); k++) {
        c = substr(g, k, 1)
        if (c == "(" || c == "{") d++
        else if ((c == ")" || c == "}") && --d == 0) return k
      }
      return k
    }
    # Reads a value of type g: the text of a basic one.
    function value(g,   c, n, k, e) {
      c = substr(g, 1, 1)
      if (c == "a") {
        n = tok() + 0 # a count as text compares as text: "2" < "16" is false
        for (k = 0; k < n; k++) value(substr(g, 2))
        return ""
      }
      if (c == "v") return value(tok())
      if (c == "(" || c == "{") {
        for (e = substr(g, 2, length(g) - 2); e != ""; e = substr(e, k + 1)) value(substr(e, 1, k = first(e)))
        return ""
      }
      return tok()
    }
    {
      s = $0
      i = 1
      if (tok() != "a{sa{sv}}t") exit 1
      for (n = tok() + 0; n > 0; n--) {
        setting = tok()
        for (m = tok() + 0; m > 0; m--) {
          key = tok()
          g = tok()
          v = value(g)
          if (g !~ /^[a(v{]/) print setting "." key "=" v
        }
      }
      found = 1
    }
    END { exit !found }'
}

# Whether what NetworkManager applied to the link lets ours in. Its routes
# are in the kernel by now, where default_route_is_free weighs them.
nm_check() {
  poll nm_ready || return
  case $(nmcli -g GENERAL.STATE device show "$iface" 2>/dev/null) in
  *"(externally)"*)
    how="set with ip; NetworkManager only watches $iface"
    return 0
    ;;
  esac
  applied=$(nm_applied) || transient "cannot read the settings NetworkManager applied to $iface" || return
  name=$(nmcli -g GENERAL.CONNECTION device show "$iface" 2>/dev/null) || name=
  edit="nmcli connection modify '$name' ... && nmcli device reapply $iface"
  method=$(nm_setting ipv6.method)
  case $method in
  disabled | shared)
    permanent "$iface: NetworkManager applied ipv6.method $method" \
      "Set ipv6.method to auto, manual, link-local or ignore: $edit"
    return
    ;;
  esac
  [ "$(nm_setting ipv6.never-default)" != true ] ||
    permanent "$iface: NetworkManager applied ipv6.never-default: no default route there" \
      "Clear it ($edit), or have ours go in regardless: systemctl edit metadata-ipv6.service, then [Service] Environment=METADATA_IPV6_MANAGER=none" ||
    return
  set_gateway=$(nm_setting ipv6.gateway)
  if [ -n "$set_gateway" ] && { ! ipv6 "$set_gateway" || [ "$(canonical "$set_gateway")" != "$gateway" ]; }; then
    permanent "$iface: NetworkManager applied ipv6.gateway $set_gateway, not $gateway" \
      "Clear it ($edit), or set it to $gateway."
    return
  fi
  how="set with ip beside NetworkManager's connection on $iface"
}
nm_setting() { # SETTING.KEY: its applied value, or nothing
  printf '%s\n' "$applied" | sed -n "s/^$1=//p" | head -n 1
}
