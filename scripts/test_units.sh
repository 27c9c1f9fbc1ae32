#!/usr/bin/env bash
# test_units.sh BUILD_DIR: the queue's unit under a real systemd, booted in a
# container (systemd-nspawn) from a minimal Debian root: the package
# (scripts/package.sh) installed there, a virtual modem of BUILD_DIR running
# on this machine with its pseudo-terminal bound in as /dev/ttyVM0,
# `systemctl enable --now ostrel-queue@ttyVM0`, a message queued by a member
# of the group ostrel and sent, then the unit stopped in the middle of two
# calls: during the dial (the message goes back into the queue) and after the
# first part went out (outcome unknown, or sent).
#
# The root is made once by debootstrap and kept for later runs in
# ${OSTREL_TEST_CACHE:-/tmp/ostrel-test-cache}; each boot starts from it clean
# (--volatile=overlay), and nothing is written into it. Where no container
# can be booted (not root, no systemd-nspawn, no root cached and none can be
# fetched, a boot that fails), prints "SKIPPED: reason" and exits 0.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
umask 022
started=$SECONDS

skip() { echo "SKIPPED: units under systemd: $*"; exit 0; }
[[ $(id -u) -eq 0 ]] || skip "not root (systemd-nspawn and debootstrap need root)"
for tool in systemd-nspawn:systemd-container debootstrap:debootstrap nsenter:util-linux; do
  command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} is not installed (Debian: ${tool#*:})"
done
[[ -x $build/tools/vmodem ]] || { echo "units test: no $build/tools/vmodem" >&2; exit 1; }

work=$(mktemp -d /tmp/ostrel-units-XXXXXX)
chmod 755 "$work"
nspawn='' modem='' partial=''
# Runs on every way out: the container is halted, the modem ended, and a
# root left half made is removed (never past its own file system: debootstrap
# mounts /proc in it).
cleanup() {
  if [[ -n $nspawn ]] && kill -TERM "$nspawn" 2>/dev/null; then
    for _ in $(seq 100); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn" 2>/dev/null || true
  fi
  # A modem that has already ended is no failure.
  [[ -n $modem ]] && { kill "$modem" 2>/dev/null || true; }
  [[ -n $partial ]] && rm -rf --one-file-system "$partial"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# The root: bookworm, minimal, with systemd as its init. Named by the options
# that make it, from the Debian mirror that apt uses here.
arch=$(dpkg --print-architecture)
suite=bookworm
# shellcheck disable=SC2054 # the packages to include are one option
options=(--variant=minbase --include=systemd,systemd-sysv,dbus --arch="$arch" "$suite")
# shellcheck disable=SC2016 # apt's own $(FIELD), not the shell's
mirror=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' "Release: $suite" \
           'Component: main' 2>/dev/null | head -1)
mirror=${mirror:-http://deb.debian.org/debian/}
cache=${OSTREL_TEST_CACHE:-/tmp/ostrel-test-cache}
mkdir -p "$cache"
# The root is booted as root: nobody else may have put it there.
[[ $(stat -c %u "$cache") == 0 && $(( 0$(stat -c %a "$cache") & 022 )) == 0 ]] ||
  { echo "units test: $cache is not root's alone ($(stat -c '%U %a' "$cache"))" >&2; exit 1; }
rootfs="$cache/$suite-$(printf '%s\n' "${options[@]}" | sha256sum | cut -c1-16)"
if [[ ! -d $rootfs ]]; then
  echo "== units: making the container's root $rootfs from $mirror"
  partial=$(mktemp -d "$cache/.${rootfs##*/}.XXXXXX")
  chmod 755 "$partial"
  if ! debootstrap "${options[@]}" "$partial" "$mirror" >"$work/debootstrap.log" 2>&1; then
    skip "no root cached in $cache and debootstrap from $mirror failed: $(tail -1 "$work/debootstrap.log")"
  fi
  # Renamed in whole; should another run have made it meanwhile, that one stays.
  mv -T "$partial" "$rootfs" 2>/dev/null || rm -rf --one-file-system "$partial"
  partial=''
  echo "== units: root made in $((SECONDS - started)) s"
fi
[[ -x $rootfs/usr/lib/systemd/systemd && -f $rootfs/etc/group ]] ||
  { echo "units test: $rootfs is not a whole root; remove it to make it again" >&2; exit 1; }

# The container has no display: ostrel alone, without its window's package.
debs=$("$top/scripts/package.sh")
deb=${debs%%$'\n'*}
mkdir "$work/share"
cp "$deb" "$work/share/ostrel.deb"

# The virtual modem, here; its device belongs to the group dialout, as a
# serial port does (the ids are the same in the container: no user namespace).
coproc MODEM { exec "$build/tools/vmodem" --calls 5 --lifetime 600 --log "$work/modem.log"; }
modem=$MODEM_PID
read -r pty <&"${MODEM[0]}"
dialout=$(awk -F: '$1 == "dialout" { print $3 }' "$rootfs/etc/group")
chgrp "$dialout" "$pty"
chmod 660 "$pty"

boot=$SECONDS
systemd-nspawn --boot --quiet --register=no --keep-unit --volatile=overlay \
  --directory="$rootfs" --machine="ostrel-units-$$" \
  --bind="$pty:/dev/ttyVM0" --bind-ro="$work/share:/ostrel-test" \
  </dev/null >"$work/boot.log" 2>&1 &
nspawn=$!
leader=''
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn" || true)
  [[ -n $leader ]] || ! kill -0 "$nspawn" 2>/dev/null && break
  sleep 0.1
done
booted() {
  skip "the container does not boot here ($1): $(grep -v '^$' "$work/boot.log" | tail -3 | tr '\n' ' ')"
}
[[ -n $leader ]] || booted "no init started"
# inside COMMAND...: runs COMMAND in the container, as its root, with an
# environment of its own.
inside() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
state=$(timeout 60 nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1) || true
[[ $state == running || $state == degraded ]] || booted "systemd is ${state:-not answering}"
echo "== units: container booted in $((SECONDS - boot)) s ($state)"
[[ $state == running ]] || inside systemctl --failed --no-legend --no-pager

failures=0
fail() { echo "units test: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }
unit=ostrel-queue@ttyVM0
spool=/var/spool/ostrel
journal() { inside journalctl -u "$unit" -o cat --no-pager; }

inside dpkg -i /ostrel-test/ostrel.deb >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
check "the user ostrel: $(inside id ostrel 2>&1)" grep -q '(dialout)' <<<"$(inside id ostrel 2>&1)"
check "a unit is enabled by the package" test -z "$(inside systemctl list-unit-files --state=enabled --no-legend 'ostrel*')"
inside useradd --no-create-home --groups ostrel jean
# queue TEXT: a message queued by jean, a member of the group ostrel; prints its id.
queue() {
  inside setpriv --reuid=jean --regid=jean --init-groups ostrel-queue add 0612345678 "$@"
}
# filed ID FOLDER...: the first of the spool's FOLDERs to hold the message ID
# within 120 s, or "".
filed() {
  local id=$1 folder
  shift
  for _ in $(seq 1200); do
    for folder in "$@"; do
      inside test -e "$spool/$folder/$id" && { echo "$folder"; return; }
    done
    sleep 0.1
  done
}
# await TEXT: waits up to 60 s for TEXT in the modem's log, past its line $seen.
await() {
  for _ in $(seq 600); do
    tail -n "+$((seen + 1))" "$work/modem.log" | grep -qF -- "$1" && return
    sleep 0.05
  done
  return 1
}
# stopped: the unit ended by the stop, not killed, and left no claim.
stopped() {
  check "$unit after its stop: $(inside systemctl is-active "$unit")" \
    test "$(inside systemctl is-active "$unit")" = inactive
  check "the stop killed a process: $(journal | grep -i kill)" test -z "$(journal | grep -i kill)"
  check "a claim is left: $(inside ls -A "$spool/work")" test -z "$(inside ls -A "$spool/work")"
}

# One message sent by the worker that systemd runs.
inside systemctl enable --now "$unit" >>"$work/dpkg.log" 2>&1 || fail "systemctl enable --now $unit"
check "$unit is $(inside systemctl is-active "$unit")" test "$(inside systemctl is-active "$unit")" = active
seen=0
id=$(queue "Bonjour de systemd") || fail "ostrel-queue add as a member of the group ostrel"
folder=$(filed "$id" sent failed)
echo "== units: $id queued and filed in $folder/"
if [[ $folder == sent ]]; then
  message=$(inside cat "$spool/sent/$id")
  check "sent: $message" grep -qx 'Result: .* - Le message a été envoyé au 0612345678' <<<"$message"
  check "sent by: $message" grep -qx 'Modem: /dev/ttyVM0' <<<"$message"
else
  fail "$id is in ${folder:-no folder} instead of sent/"
fi
check "the modem took no message" grep -qx '[0-9]* FIELD part1 Bonjour de systemd' "$work/modem.log"
check "the worker's line is not in the unit's journal" grep -qxF "ostrel-queue /dev/ttyVM0: $id to 0612345678: sent" <<<"$(journal)"
check "the call's line is not in the unit's journal" grep -qxF "recipient 0612345678: sent" <<<"$(journal)"

# Stopped during the dial: nothing of the message went out, so it is back
# in the queue for later.
seen=$(wc -l <"$work/modem.log")
id=$(queue "Coupé pendant la numérotation") || fail "ostrel-queue add"
if await "COMMAND dial"; then
  inside systemctl stop "$unit"
  folder=$(filed "$id" sent failed outgoing)
  echo "== units: stopped during the dial; $id filed in $folder/"
  check "$id is in ${folder:-no folder} instead of outgoing/" test "$folder" = outgoing
  check "queued again without Retry-After" grep -q '^Retry-After: ' <<<"$(inside cat "$spool/outgoing/$id" 2>&1)"
  check "the modem took a part" test -z "$(tail -n "+$((seen + 1))" "$work/modem.log" | grep ' FIELD part1 ')"
else
  fail "the call never dialled"
fi
stopped

# Stopped once the first part has gone out: the server may have taken it, so
# it is never sent again by itself (or the call ended with its success).
inside systemctl start "$unit" || fail "systemctl start $unit"
seen=$(wc -l <"$work/modem.log")
id=$(queue "Coupé après le début") || fail "ostrel-queue add"
if await "FIELD part1"; then
  inside systemctl stop "$unit"
  folder=$(filed "$id" sent failed outgoing)
  echo "== units: stopped after the first part; $id filed in $folder/"
  case $folder in
    failed) check "failed without Outcome: unknown" grep -qx 'Outcome: unknown' <<<"$(inside cat "$spool/failed/$id")" ;;
    sent) ;;
    *) fail "$id is in ${folder:-no folder} instead of failed/ or sent/" ;;
  esac
else
  fail "the call never sent its first part"
fi
stopped

echo "== units test took $((SECONDS - started)) s"
if ((failures)); then
  echo "-- journal of $unit:" >&2
  journal >&2 || true
  echo "-- modem log:" >&2
  cat "$work/modem.log" >&2
  echo "units test: $failures failure(s)" >&2
  exit 1
fi
echo "== units test passed"
