#!/bin/sh
# Usage: hardening_test.sh EXECUTABLE...
#
# Fails unless each executable is a static PIE with full RELRO, immediate
# binding and a stack that cannot be executed.
set -eu
status=0
lacks() {
  echo "$exe: $1" >&2
  status=1
}
for exe; do
  headers=$(readelf -hldW "$exe")
  echo "$headers" | grep -q '^ *Type: *DYN ' || lacks "not position-independent (ELF type is not DYN)"
  echo "$headers" | grep -q ' GNU_RELRO ' || lacks "no GNU_RELRO segment"
  echo "$headers" | grep -Eq '\(FLAGS\) .*BIND_NOW' || lacks "no BIND_NOW: relocations are not resolved at start"
  echo "$headers" | grep -Eq ' GNU_STACK( +[^ ]+){5} +RW ' || lacks "no GNU_STACK segment without execute permission"
  ! echo "$headers" | grep -Eq 'INTERP|\(NEEDED\)' || lacks "needs a dynamic loader or shared libraries"
done
exit $status
