#!/bin/sh
# check_units.sh UNIT PROGRAM: `systemd-analyze verify` on an instance of the
# template UNIT, run by the built PROGRAM in place of the installed one. Any
# line it prints (an unknown key, a value it cannot parse) fails the check.
# Then its sandbox as `systemd-analyze security` rates the file: an exposure
# above 3.0 fails (the container test rates the running unit too).
# Exit 77 (skipped) where systemd-analyze is missing.
set -eu
unit=$1 program=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed (Debian: systemd)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
instance="$scratch/$(basename "$unit" | sed 's/@\./@ttyUSB0./')"
sed "s|/usr/bin/ostrel-queue|$program|" "$unit" >"$instance"
# The manual page is checked by the manual page test, before it is installed.
if ! output=$(systemd-analyze verify --man=no "$instance" 2>&1); then
  printf '%s\n' "$output"
  exit 1
fi
if [ -n "$output" ]; then
  printf '%s\n' "$output"
  exit 1
fi
echo "verified: $(basename "$unit")"
# --threshold is on the scale of 0 to 100, the overall exposure times ten.
if ! rating=$(systemd-analyze security --offline=yes --threshold=30 --no-pager "$instance" 2>&1); then
  printf '%s\n' "$rating"
  exit 1
fi
printf '%s\n' "$rating" | grep 'Overall exposure'
