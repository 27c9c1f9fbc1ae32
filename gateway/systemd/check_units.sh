#!/bin/sh
# check_units.sh FOLDER PROGRAM: `systemd-analyze verify` on the gateway's
# socket and service in FOLDER, run by the built PROGRAM in place of the
# installed one; any line it prints fails the check. Then the service's
# exposure by `systemd-analyze security`, which must be 3.0 or less.
# Exit 77 (skipped) where systemd-analyze is missing.
set -eu
folder=$1 program=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed (Debian: systemd)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp "$folder/ostrel-gateway.socket" "$scratch/"
sed "s|/usr/bin/ostrel-gateway|$program|" "$folder/ostrel-gateway.service" >"$scratch/ostrel-gateway.service"
# The manual page is checked by the manual page test, before it is installed.
if ! output=$(systemd-analyze verify --man=no "$scratch/ostrel-gateway.socket" "$scratch/ostrel-gateway.service" 2>&1) ||
   [ -n "$output" ]; then
  printf '%s\n' "$output"
  exit 1
fi
exposure=$(systemd-analyze security --offline=yes "$scratch/ostrel-gateway.service" 2>&1 |
  sed -n 's/.*Overall exposure level for ostrel-gateway.service: \([0-9.]*\).*/\1/p')
echo "verified: ostrel-gateway.socket, ostrel-gateway.service (exposure ${exposure:-unknown})"
awk -v level="${exposure:-99}" 'BEGIN { exit !(level <= 3.0) }'
