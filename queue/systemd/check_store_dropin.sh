#!/bin/sh
# check_store_dropin.sh UNIT DROPIN PROGRAM: the template UNIT with the store's
# example DROPIN (its [Service] lines after the unit's own, as systemd reads a
# drop-in) verified by `systemd-analyze verify`, and its sandbox rated by
# `systemd-analyze security --offline`: an exposure above 3.5 fails.
# Exit 77 (skipped) where systemd-analyze is missing.
set -eu
unit=$1 dropin=$2 program=$3
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIPPED: systemd-analyze is not installed (Debian: systemd)"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
instance="$scratch/$(basename "$unit" | sed 's/@\./@ttyUSB0./')"
{
  sed -e "s|/usr/bin/ostrel-queue|$program|" -e '/^\[Install\]/,$d' "$unit"
  sed -e '/^\[Service\]/d' -e '/^#/d' "$dropin"
  sed -n '/^\[Install\]/,$p' "$unit"
} >"$instance"
if ! output=$(systemd-analyze verify --man=no "$instance" 2>&1) || [ -n "$output" ]; then
  printf '%s\n' "$output"
  exit 1
fi
if ! rating=$(systemd-analyze security --offline=yes --threshold=35 --no-pager "$instance" 2>&1); then
  printf '%s\n' "$rating"
  exit 1
fi
printf '%s\n' "$rating" | grep 'Overall exposure'
