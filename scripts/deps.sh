#!/usr/bin/env bash
# deps.sh [--test]: installs the Debian packages that building needs, when
# missing: build-essential and the Build-Depends of debian/control, the one
# list of them. With --test, also the tools that only the tests, the
# benchmarks, the fuzz targets and the package test use.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# ppp brings chat, which the call benchmark measures beside the program;
# systemd-container and debootstrap boot the queue's unit under systemd;
# unicode-data gives the text tests Unicode's own decompositions;
# postgresql's server programs run the store's tests, which start their own.
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev xvfb x11-utils xdotool imagemagick
               tmux procps locales lintian man-db logrotate clang libclang-rt-dev ppp
               systemd-container debootstrap unicode-data postgresql)
# Servers that the tests run themselves: the services their packages start are
# stopped and disabled, so nothing listens on the machine's own ports.
test_services=(postgresql)

updated=false
# as_root WHAT COMMAND...: runs an installing command, once the package lists are fresh.
as_root() {
  local what=$1
  shift
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: $what (run as root to install them)" >&2
    exit 1
  fi
  if ! $updated; then
    apt-get update -qq
    updated=true
  fi
  DEBIAN_FRONTEND=noninteractive "$@" >/dev/null
}

# dpkg-checkbuilddeps comes with dpkg-dev, itself part of build-essential.
if ! command -v dpkg-checkbuilddeps >/dev/null || ! dpkg-checkbuilddeps "$top/debian/control" 2>/dev/null; then
  as_root "the build dependencies of debian/control" apt-get build-dep -y -qq "$top"
fi

if [[ ${1:-} == --test ]]; then
  missing=()
  for p in "${test_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    as_root "${missing[*]}" apt-get install -y -qq "${missing[@]}"
    for service in "${test_services[@]}"; do
      # Where systemd does not run (a container), there is nothing to stop.
      systemctl disable --now "$service" >/dev/null 2>&1 || systemctl disable "$service" >/dev/null 2>&1 || true
      service "$service" stop >/dev/null 2>&1 || true
    done
  fi
fi
