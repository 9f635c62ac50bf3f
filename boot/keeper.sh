# The keeper, sourced by metadata-ipv6-apply once ours is usable. It stays
# running and watches the kernel's events for its link: when something
# takes ours away (a manager reapplying or restarting, ifdown and ifup, the
# link going down), it puts exactly ours back from the values it holds,
# with no request to the metadata service. It asks the service again every
# METADATA_IPV6_REFRESH_SECONDS and when the link's carrier comes back: new
# values replace ours exactly; a failed or refused refresh changes nothing.

keep() {
  keeping=yes
  exec 8>"$rundir/keeper"
  waits=30 # for a --once run under way
  until flock -n 8; do
    waits=$((waits - 1))
    [ "$waits" -gt 0 ] || fail 1 "another $me keeps ours in place already"
    pause 1
  done
  events=$rundir/events.$$
  rm -f "$events"
  { mkfifo -m 600 "$events" && exec 3<>"$events" && rm -f "$events"; } || fail 1 "cannot make $events"
  watch
  # Kept open by the keeper itself, the pipe never ends: a tick or an event.
  # No child holds the locks: a stopped keeper's must go with it. Stopped,
  # the ticker takes its sleep along, which would outlive it by an hour.
  (
    trap 'kill $! 2>/dev/null; exit' TERM
    while :; do
      sleep "$refresh" &
      wait $!
      echo refresh
    done
  ) >&3 8>&- 9>&- &
  watchers="$watchers $!"
  echo "$me: $line"
  [ -z "${NOTIFY_SOCKET:-}" ] || systemd-notify --ready --status="$line" || :
  window=0 puts=0 hold=30 resume=0 pending= carrier=yes
  last_refresh=$(now)
  while :; do
    read -r event <&3 || continue
    case $event in
    check)
      pending=
      keep_ours
      ;;
    refresh)
      refresh_ours
      keep_ours
      ;;
    *)
      # Only its own link's events, and a burst of them makes one check
      # after it has settled.
      case " $event " in *[\ :]"$iface"[\ :@]*) ;; *) continue ;; esac
      [ -n "$pending" ] || {
        pending=yes
        later 0.5 check
      }
      ;;
    esac
  done
}

watch() {
  ip -o monitor link address route >&3 2>/dev/null 8>&- 9>&- &
  monitor=$!
  watchers="$watchers $monitor"
}

later() { # SECONDS EVENT
  (sleep "$1" && echo "$2") >&3 8>&- 9>&- &
}

# Puts back what is missing of ours while the link is up; a link set down is
# somebody's choice, and taking it up again is theirs.
keep_ours() {
  kill -0 "$monitor" 2>/dev/null || {
    say "ip monitor ended; watching again"
    watch
  }
  read_link "$iface" || return 0
  case $flags in *,UP,*) ;; *) flags= ;; esac
  case $flags in *,LOWER_UP,*) ;; *)
    carrier=
    return 0
    ;;
  esac
  restore
  # Back from a carrier loss: the server may have moved. At most once a minute.
  if [ -z "$carrier" ]; then
    carrier=yes
    [ $(($(now) - last_refresh)) -lt 60000 ] || refresh_ours
  fi
}

restore() {
  look || {
    report
    return 0
  }
  [ -z "$have_address" ] || { [ -n "$net" ] && [ -z "$have_prefix" ]; } || [ -z "$have_route" ] || return 0
  # Never a fight: something that takes ours away again and again gets
  # the link to itself for a while, longer each time.
  t=$(now)
  [ "$t" -ge "$resume" ] || return 0
  [ $((t - window)) -lt 60000 ] || window=$t puts=0
  puts=$((puts + 1))
  if [ "$puts" -gt 5 ]; then
    say "$iface: something takes ours away again and again (5 times within a minute); putting it back in $hold s"
    resume=$((t + hold * 1000)) window=$((t + hold * 1000)) puts=0
    later "$hold" check
    hold=$((hold * 2))
    [ "$hold" -le 600 ] || hold=600
    return 0
  fi
  flock 9
  if ours_add; then
    put=
    for step in $added; do
      case $step in prefix) step="prefix route" ;; route) step="default route" ;; esac
      put="${put:+$put, }$step"
    done
    [ -z "$put" ] || say "$iface: put back our $put"
  else
    ours_undo
    say "$iface: cannot put ours back: $why"
  fi
  flock -u 9
}

# Asks the service once more; new values, if they pass every check, take
# the place of ours.
refresh_ours() {
  last_refresh=$(now)
  set -- "$iface" "$address" "$gateway" "$how"
  fetch && parse || {
    say "asking the metadata service again: $why; keeping ours as it is"
    iface=$1 address=$2 gateway=$3 how=$4
    return 0
  }
  [ "$iface $address $gateway" != "$1 $2 $3" ] || return 0
  flock 9
  if in_the_way && ours_add; then
    (iface=$1 address=$2 gateway=$3 && ours_del)
    remember
    line="$iface: address $address, default route via $gateway, $how"
    say "new values from the metadata service: $line; took ours before away ($2 via $3 on $1)"
    [ -z "${NOTIFY_SOCKET:-}" ] || systemd-notify --status="$line" || :
  else
    ours_undo
    report "; keeping ours as it is"
    iface=$1 address=$2 gateway=$3 how=$4
  fi
  flock -u 9
}
