#!/bin/sh
# Usage: packaging/rpm/changelog.sh CHANGELOG
#
# Writes the release notes, kept in Debian's changelog format, in rpm's
# %changelog format: for each entry "* Thu Dec 17 2026 NAME <EMAIL> - VERSION",
# then its items as "- " lines, their continuations indented. A version
# without a revision is the rpm's release 1.
set -eu
awk '
  /^[^ ].* \(.*\) / { version = $2; gsub(/[()]/, "", version); if (version !~ /-/) version = version "-1"; n = 0; next }
  /^  \* / { items[++n] = "- " substr($0, 5); next }
  /^    / { items[++n] = "  " substr($0, 5); next }
  /^ -- / {
    who = substr($0, 5); sub(/  .*/, "", who)
    when = $0; sub(/.*>  /, "", when); split(when, d, " ")
    printf "%s* %s %s %d %s %s - %s\n", sep, substr(d[1], 1, 3), d[3], d[2], d[4], who, version
    for (i = 1; i <= n; i++) { line = items[i]; gsub(/%/, "%%", line); print line }
    sep = "\n"
  }
' "$1"
