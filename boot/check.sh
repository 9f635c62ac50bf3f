# Checks on the values from the metadata service, sourced by
# metadata-ipv6-apply. Each returns non-zero for a value that must not reach
# ip, networkd or NetworkManager.

# $1 is colon-separated groups of 1 to 4 hex digits, or empty; sets n to their count.
hex_groups() {
  n=0 s=$1
  [ -n "$s" ] || return 0
  while :; do
    g=${s%%:*}
    case $g in '' | ?????* | *[!0-9A-Fa-f]*) return 1 ;; esac
    n=$((n + 1))
    [ "$g" != "$s" ] || return 0
    s=${s#*:}
  done
}

# $1 is a dotted-quad IPv4 address.
ipv4() {
  s=$1.
  for _ in 1 2 3 4; do
    g=${s%%.*}
    case $g in '' | ????* | 0?* | *[!0-9]*) return 1 ;; esac
    [ "$g" -le 255 ] || return 1
    s=${s#*.}
  done
  [ -z "$s" ]
}

# $1 is an IPv6 address in text form, such as 2001:db8::1 or 64:ff9b::192.0.2.1.
ipv6() {
  a=$1
  case $a in *:*:*) ;; *) return 1 ;; esac
  case $a in *[!0-9A-Fa-f:.]* | *:::* | *::*::*) return 1 ;; esac
  case $a in *.*) # a trailing IPv4 address stands for the last two groups
    ipv4 "${a##*:}" || return 1
    a=${a%:*}:0:0
    ;;
  esac
  case $a in
  *::*)
    hex_groups "${a%%::*}" || return 1
    head=$n
    hex_groups "${a#*::}" || return 1
    [ $((head + n)) -le 7 ]
    ;;
  *)
    hex_groups "$a" && [ "$n" -eq 8 ]
    ;;
  esac
}

# The first 16 bits of the IPv6 address $1, which has passed ipv6.
first_group() {
  case $1 in
  ::*) echo 0 ;;
  *) echo $((0x${1%%:*})) ;;
  esac
}

# $1 is a global unicast (2000::/3) or unique local (fc00::/7) address: one
# that a server can be reached at, unlike loopback, link-local, multicast or
# an IPv4-mapped address.
routable() {
  g=$(first_group "$1")
  [ "$g" -ge 8192 ] && [ "$g" -le 16383 ] || { [ "$g" -ge 64512 ] && [ "$g" -le 65023 ]; }
}

# A gateway is a neighbour: routable, or link-local (fe80::/10).
gateway() {
  ipv6 "$1" || return 1
  g=$(first_group "$1")
  routable "$1" || { [ "$g" -ge 65152 ] && [ "$g" -le 65215 ]; }
}

# $1 is a routable IPv6 address with a prefix length from 48 to 128. A
# shorter on-link prefix would put other sites' addresses on this link; no
# provider hands one server more than a site's /48.
address() {
  case $1 in */*) ;; *) return 1 ;; esac
  p=${1##*/}
  case $p in '' | ????* | 0?* | *[!0-9]*) return 1 ;; esac
  [ "$p" -ge 48 ] && [ "$p" -le 128 ] && ipv6 "${1%/*}" && routable "${1%/*}"
}

# A name the kernel could give a link: 1 to 15 bytes, no blank, control
# character, '/' or ':'.
ifname() {
  case $1 in
  '' | . | .. | -* | ????????????????* | *[/:[:space:][:cntrl:]]*) return 1 ;;
  esac
}

# Prints the eight groups of the IPv6 address $1, which has passed ipv6.
groups() {
  a=$1
  case $a in *.*)
    q=${a##*:}
    o1=${q%%.*} q=${q#*.}
    o2=${q%%.*} q=${q#*.}
    o3=${q%%.*} o4=${q#*.}
    a=${a%:*}:$(printf '%x:%x' $((o1 * 256 + o2)) $((o3 * 256 + o4)))
    ;;
  esac
  case $a in *::*)
    hex_groups "${a%%::*}"
    z=: i=$((8 - n))
    hex_groups "${a#*::}"
    i=$((i - n))
    while [ "$i" -gt 0 ]; do z=${z}0: i=$((i - 1)); done
    a=${a%%::*}$z${a#*::}
    a=${a#:}
    a=${a%:}
    ;;
  esac
  echo "$a" | tr : ' '
}

# Prints the IPv6 address $1, which has passed ipv6, in the one form that ip
# and the managers print: lower case, no leading zeros, the first longest run
# of two or more zero groups as ::, no IPv4 notation. Others would not
# compare equal to what they hand back.
canonical() {
  set -- $(groups "$1")
  i=0 run=0 best=1 from=0
  for g; do
    i=$((i + 1))
    if [ $((0x$g)) -eq 0 ]; then run=$((run + 1)); else run=0; fi
    [ "$run" -le "$best" ] || best=$run from=$((i - run + 1))
  done
  out= i=0
  for g; do
    i=$((i + 1))
    if [ "$from" -gt 0 ] && [ "$i" -ge "$from" ] && [ "$i" -lt $((from + best)) ]; then
      [ "$i" -ne "$from" ] || out=$out::
      continue
    fi
    case $out in '' | *:) ;; *) out=$out: ;; esac
    out=$out$(printf %x $((0x$g)))
  done
  echo "$out"
}
