#!/usr/bin/env bash
# test_units.sh BUILD_DIR: the queue's unit under a real systemd, booted in a
# container (systemd-nspawn) from a minimal Debian root: the package
# (scripts/package.sh) installed there, a virtual modem of BUILD_DIR running
# on this machine with its pseudo-terminal bound in as /dev/ttyVM0, and then
# one check after the other (a function each, named in `checks` below):
#   - the package installed: the queue's user, no unit enabled;
#   - `systemctl enable --now ostrel-queue@ttyVM0`, a message queued by a
#     member of the group ostrel and sent;
#   - the unit's sandbox rated by `systemd-analyze security` (3.0 at most),
#     and whether this host's cgroups enforce its device rule (said);
#   - the unit stopped in the middle of two calls: during the dial (the
#     message goes back into the queue) and after the first part went out
#     (outcome unknown, or sent); neither stop kills a process;
#   - the package upgraded: the instance stays enabled and is restarted;
#   - the package removed while the instance runs: no worker and no link to
#     the unit are left; installed again: nothing is enabled nor started;
#     purged: no spool and no token store are left.
#
# The root is made once by debootstrap and kept for later runs in
# ${OSTREL_TEST_CACHE:-/tmp/ostrel-test-cache}; each boot starts from it clean
# (--volatile=overlay), and nothing is written into it. Where no container
# can be booted (not root, no systemd-nspawn, no root cached and none can be
# fetched, a container whose manager never answers), prints "SKIPPED: reason"
# and exits 77.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
umask 022
started=$SECONDS

skip() { echo "SKIPPED: units under systemd: $*"; exit 77; }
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
# The package's own dependencies beside (dpkg -i installs no others): the
# gateway's HTTP library and the PostgreSQL client library of the store.
# shellcheck disable=SC2054 # the packages to include are one option
options=(--variant=minbase --include=systemd,systemd-sysv,dbus,libmicrohttpd12,libpq5 --arch="$arch" "$suite")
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
coproc MODEM { exec "$build/tools/vmodem" --calls 9 --lifetime 900 --log "$work/modem.log"; }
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
# The manager answers once its bus exists, which may be a while after the
# container's first process appears: asked until it names a state, then
# waited for until it runs, all within a minute.
deadline=$((SECONDS + 60))
state=''
while ((SECONDS < deadline)) && kill -0 "$nspawn" 2>/dev/null; do
  state=$(nsenter -t "$leader" -a systemctl is-system-running 2>&1) || true
  [[ $state =~ ^(initializing|starting|running|degraded|maintenance|stopping|offline|unknown)$ ]] && break
  sleep 0.2
done
if [[ $state =~ ^(initializing|starting)$ ]]; then
  state=$(timeout $((deadline > SECONDS ? deadline - SECONDS : 1)) \
    nsenter -t "$leader" -a systemctl is-system-running --wait 2>&1) || true
fi
[[ $state == running || $state == degraded ]] || booted "systemd is ${state:-not answering}"
echo "== units: container booted in $((SECONDS - boot)) s ($state)"
[[ $state == running ]] || inside systemctl --failed --no-legend --no-pager

failures=0
fail() { echo "units test: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }
unit=ostrel-queue@ttyVM0
spool=/var/spool/ostrel
# journal: what the unit and systemd about it wrote since the boot.
journal() { inside journalctl -u "$unit" -o cat --no-pager; }
# manager_lines: systemd's own lines about the unit.
manager_lines() { inside journalctl _PID=1 UNIT="$unit.service" -o cat --no-pager; }
# dpkg_inside ARGS...: dpkg in the container, its output kept for a failure.
dpkg_inside() { inside dpkg "$@" >>"$work/dpkg.log" 2>&1; }
# worker_pids: the queue's processes in the container, worker and calls (as
# this machine sees them: a minimal root has no pgrep).
worker_pids() { pgrep --ns "$leader" --nslist pid -f '^/usr/(lib/ostrel|bin)/ostrel' || true; }
# unit_links: every link to an instance of the unit under /etc/systemd and
# /run/systemd (an administrator's drop-in folder is no link and stays).
unit_links() { inside find /etc/systemd /run/systemd/system -type l -name 'ostrel-queue@*' 2>/dev/null || true; }

inside useradd --no-create-home jean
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
# stopped: the unit ended by the stop, no process killed (systemd sending
# SIGKILL, or a stop that timed out, in systemd's own lines about the unit;
# its "Failed to kill control group ..." where it cannot use this host's
# cgroups kills nothing), and no claim left.
stopped() {
  check "$unit after its stop: $(inside systemctl is-active "$unit")" \
    test "$(inside systemctl is-active "$unit")" = inactive
  local killed
  killed=$(manager_lines | grep -E "SIGKILL|status=9/KILL|timed out|result 'timeout'" || true)
  check "the stop killed a process: $killed" test -z "$killed"
  check "a claim is left: $(inside ls -A "$spool/work")" test -z "$(inside ls -A "$spool/work")"
}

# The package installed: the queue's user, and no unit enabled.
installed() {
  dpkg_inside -i /ostrel-test/ostrel.deb || fail "dpkg -i: $(cat "$work/dpkg.log")"
  check "the user ostrel: $(inside id ostrel 2>&1)" grep -q '(dialout)' <<<"$(inside id ostrel 2>&1)"
  check "a unit is enabled by the package" test -z "$(inside systemctl list-unit-files --state=enabled --no-legend 'ostrel*')"
  inside usermod --append --groups ostrel jean
}

# One message sent by the worker that systemd runs.
sends_a_message() {
  inside systemctl enable --now "$unit" >>"$work/dpkg.log" 2>&1 || fail "systemctl enable --now $unit"
  check "$unit is $(inside systemctl is-active "$unit")" test "$(inside systemctl is-active "$unit")" = active
  seen=0
  local id folder message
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
}

# systemctl reload of the running instance: the same main process reads its
# configuration again (in the unit's journal) and goes on serving.
reloaded() {
  local before after id folder
  before=$(inside systemctl show --property=MainPID --value "$unit")
  inside systemctl reload "$unit" >>"$work/dpkg.log" 2>&1 || fail "systemctl reload $unit"
  await_journal "configuration reloaded" || fail "no reload in the unit's journal"
  after=$(inside systemctl show --property=MainPID --value "$unit")
  check "the reload changed the main process: $before, then $after" test "$before" = "$after" -a "$after" != 0
  check "$unit after its reload is $(inside systemctl is-active "$unit")" \
    test "$(inside systemctl is-active "$unit")" = active
  seen=$(wc -l <"$work/modem.log")
  id=$(queue "Après le rechargement") || fail "ostrel-queue add after the reload"
  folder=$(filed "$id" sent failed)
  check "after the reload, $id is in ${folder:-no folder} instead of sent/" test "$folder" = sent
}
# await_journal TEXT: waits up to 10 s for TEXT in the unit's journal.
await_journal() {
  for _ in $(seq 100); do
    journal | grep -qF -- "$1" && return
    sleep 0.1
  done
  return 1
}

# The sandbox of the running instance as systemd rates it: 3.0 at most (the
# threshold is on the scale of 0 to 100).
sandboxed() {
  local rating
  rating=$(inside systemd-analyze security --threshold=30 --no-pager "$unit.service" 2>&1) ||
    fail "the sandbox is rated above 3.0: $(grep -v '✓' <<<"$rating")"
  echo "== units: $(grep -o 'Overall exposure.*' <<<"$rating")"
}

# Whether this host's cgroups enforce the unit's device rule: a probe under
# the same rule opens the instance's device and another terminal (the
# container's console). Where the console opens, the rule is not in force
# and only the file modes keep the worker from other devices: said, not
# failed, since the host decides.
device_rule() {
  local probe
  probe=$(inside systemd-run --quiet --wait --pipe -p DevicePolicy=closed -p "DeviceAllow=/dev/ttyVM0 rw" \
            sh -c 'exec 3<>/dev/ttyVM0 && echo device; exec 4<>/dev/console && echo console' 2>/dev/null || true)
  check "the device rule keeps the unit from its own device" grep -qx device <<<"$probe"
  if grep -qx console <<<"$probe"; then
    echo "== units: this host's cgroups do not enforce device rules: DeviceAllow= is not in force here"
  else
    echo "== units: device rules in force: the instance's device opens, another terminal does not"
  fi
}

# Stopped during the dial: nothing of the message went out, so it is back
# in the queue for later.
stopped_during_the_dial() {
  seen=$(wc -l <"$work/modem.log")
  local id folder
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
}

# Stopped once the first part has gone out: the server may have taken it, so
# it is never sent again by itself (or the call ended with its success).
stopped_after_the_first_part() {
  inside systemctl start "$unit" || fail "systemctl start $unit"
  seen=$(wc -l <"$work/modem.log")
  local id folder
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
}

# The package upgraded (installed again over itself) while the instance
# runs: it is restarted, on the new files, and stays enabled.
upgraded() {
  inside systemctl start "$unit" || fail "systemctl start $unit"
  local before after
  before=$(inside systemctl show -P MainPID "$unit")
  dpkg_inside -i /ostrel-test/ostrel.deb || fail "the upgrade: $(cat "$work/dpkg.log")"
  after=$(inside systemctl show -P MainPID "$unit")
  echo "== units: upgraded; the worker was process $before, is $after"
  check "$unit after the upgrade: $(inside systemctl is-active "$unit")" \
    test "$(inside systemctl is-active "$unit")" = active
  check "the upgrade did not restart $unit (process $before, then $after)" test "$before" != "$after" -a "$after" != 0
  check "the upgrade disabled $unit" test "$(inside systemctl is-enabled "$unit")" = enabled
}

# Removed while the instance runs: the worker stopped, every link to the unit
# gone; installed again: nothing enabled, nothing started.
removed() {
  check "$unit does not run before the removal" test "$(inside systemctl is-active "$unit")" = active
  check "no worker is seen before the removal" test -n "$(worker_pids)"
  dpkg_inside -r ostrel || fail "dpkg -r: $(cat "$work/dpkg.log")"
  check "a worker runs after the removal: $(worker_pids)" test -z "$(worker_pids)"
  check "$unit is $(inside systemctl is-active "$unit") after the removal" \
    test "$(inside systemctl is-active "$unit")" != active
  check "links left by the removal: $(unit_links)" test -z "$(unit_links)"
  check "the removal took the spool" inside test -d "$spool/sent"
  dpkg_inside -i /ostrel-test/ostrel.deb || fail "dpkg -i after the removal: $(cat "$work/dpkg.log")"
  check "the new install enabled $unit" test "$(inside systemctl is-enabled "$unit")" = disabled
  check "the new install started $unit" test "$(inside systemctl is-active "$unit")" = inactive
  check "links made by the new install: $(unit_links)" test -z "$(unit_links)"
}

# Purged: the spool (the messages) and the state folder (the token store)
# are gone.
purged() {
  dpkg_inside -P ostrel || fail "dpkg -P: $(cat "$work/dpkg.log")"
  check "the purge left $(inside ls -d "$spool" /var/lib/ostrel 2>/dev/null)" \
    test -z "$(inside ls -d "$spool" /var/lib/ostrel 2>/dev/null)"
  check "a worker runs after the purge: $(worker_pids)" test -z "$(worker_pids)"
}

# The gateway, on the package installed again: its socket (enabled by hand)
# starts it at the first request, and a message posted with a token of its
# file is sent through the worker. The container shares this machine's
# network, so its loopback is this machine's.
gateway_sends_a_message() {
  dpkg_inside -i /ostrel-test/ostrel.deb || fail "dpkg -i for the gateway: $(cat "$work/dpkg.log")"
  check "the user ostrel-gateway: $(inside id ostrel-gateway 2>&1)" grep -q '(ostrel)' <<<"$(inside id ostrel-gateway 2>&1)"
  local tokens
  tokens=$(inside stat -c '%U %G %a' /etc/ostrel/gateway.tokens 2>&1)
  check "the tokens file is $tokens" test "$tokens" = "root ostrel-gateway 640"
  inside sh -c 'echo "units:units-test-token" >>/etc/ostrel/gateway.tokens'
  inside systemctl enable --now "$unit" ostrel-gateway.socket >>"$work/dpkg.log" 2>&1 ||
    fail "systemctl enable --now $unit ostrel-gateway.socket"
  check "the gateway runs before its first request" test "$(inside systemctl is-active ostrel-gateway.service)" != active
  seen=$(wc -l <"$work/modem.log")
  local answer id folder rating
  answer=$(curl -s --max-time 30 -H 'Authorization: Bearer units-test-token' -d to=0612345678 \
             -d 'text=Bonjour du portail' http://127.0.0.1:8460/v1/messages)
  id=$(sed -n 's/.*"id":"\([^"]*\)".*/\1/p' <<<"$answer")
  check "the gateway answered: $answer" test -n "$id"
  check "the gateway is $(inside systemctl is-active ostrel-gateway.service) after its first request" \
    test "$(inside systemctl is-active ostrel-gateway.service)" = active
  folder=$(filed "$id" sent failed)
  echo "== units: $id posted to the gateway and filed in $folder/"
  check "$id is in ${folder:-no folder} instead of sent/" test "$folder" = sent
  check "the modem did not take the gateway's message" await "FIELD part1 Bonjour du portail"
  check "the sender's name is not in the message" grep -qx 'X-Submitted-By: units' <<<"$(inside cat "$spool/sent/$id" 2>&1)"
  rating=$(inside systemd-analyze security --threshold=30 --no-pager ostrel-gateway.service 2>&1) ||
    fail "the gateway's sandbox is rated above 3.0: $(grep -v '✓' <<<"$rating")"
  echo "== units: gateway: $(grep -o 'Overall exposure.*' <<<"$rating")"
  # A reload reads the tokens again in the same process.
  local before after
  before=$(inside systemctl show -P MainPID ostrel-gateway.service)
  inside sh -c 'echo "second:units-second-token" >>/etc/ostrel/gateway.tokens'
  inside systemctl reload ostrel-gateway.service || fail "systemctl reload ostrel-gateway"
  after=$(inside systemctl show -P MainPID ostrel-gateway.service)
  check "the reload restarted the gateway (process $before, then $after)" test "$before" = "$after"
  answer=$(curl -s --max-time 30 -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer units-second-token' \
             -d to=0612345678 -d 'text=Après le rechargement' http://127.0.0.1:8460/v1/messages)
  check "the token added before the reload got $answer" test "$answer" = 201
  inside systemctl disable --now ostrel-gateway.socket ostrel-gateway.service "$unit" >>"$work/dpkg.log" 2>&1 || true
}

# In this order: each check takes the container as the one before left it.
checks=(installed sends_a_message reloaded sandboxed device_rule stopped_during_the_dial stopped_after_the_first_part
        upgraded removed purged gateway_sends_a_message)
for name in "${checks[@]}"; do
  begun=$SECONDS
  "$name"
  echo "== units: $name ($((SECONDS - begun)) s, $failures failure(s) so far)"
done

echo "== units test took $((SECONDS - started)) s"
if ((failures)); then
  echo "-- journal of $unit:" >&2
  journal >&2 || true
  echo "-- systemd about $unit:" >&2
  manager_lines >&2 || true
  echo "-- dpkg:" >&2
  cat "$work/dpkg.log" >&2
  echo "-- modem log:" >&2
  cat "$work/modem.log" >&2
  echo "units test: $failures failure(s)" >&2
  exit 1
fi
echo "== units test passed"
