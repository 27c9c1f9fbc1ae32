#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the project in DIR,
# on every core or on $OSTREL_JOBS at once.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
cmake --build "$dir" -j"${OSTREL_JOBS:-$(nproc)}"
