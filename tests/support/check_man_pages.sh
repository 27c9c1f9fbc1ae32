#!/bin/sh
# check_man_pages.sh PAGE...: each manual page renders, with its NAME
# section, and without a single warning from man.
status=0
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings" >&2
    status=1
  fi
  if ! LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^NAME'; then
    echo "$page: renders no NAME section" >&2
    status=1
  fi
done
exit $status
