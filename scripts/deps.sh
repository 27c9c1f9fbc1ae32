#!/usr/bin/env bash
# deps.sh [--test]: installs the Debian packages that building needs, when
# missing: build-essential and the Build-Depends of debian/control, the one
# list of them. With --test, also the tools that only the tests, the
# benchmarks, the fuzz targets and the package test use.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# ppp brings chat, which the call benchmark measures beside the program;
# systemd-container and debootstrap boot the queue's unit under systemd;
# unicode-data gives the text tests Unicode's own decompositions; curl and
# openssl talk to the gateway in its tests, over TLS with a certificate made there.
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev xvfb x11-utils xdotool imagemagick
               tmux procps locales lintian man-db logrotate clang libclang-rt-dev ppp
               systemd-container debootstrap unicode-data curl openssl)
# Servers the tests run themselves, on ports and folders of their own: the
# gateway's Alertmanager and Prometheus, the store's PostgreSQL. Installed
# without their recommendations, their own services stopped and disabled.
server_packages=(prometheus prometheus-alertmanager postgresql)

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
  fi
  missing=()
  for p in "${server_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    as_root "${missing[*]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
    for service in "${missing[@]}"; do
      if [[ -d /run/systemd/system ]]; then
        systemctl disable --now "$service" >/dev/null 2>&1 || true
      else
        # Without systemd the package's init script may have started it.
        service "$service" stop >/dev/null 2>&1 || true
        update-rc.d "$service" disable >/dev/null 2>&1 || true
      fi
    done
  fi
fi
