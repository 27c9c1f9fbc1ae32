#!/usr/bin/env bash
# test_package.sh BUILD_DIR: builds the Debian package (scripts/package.sh)
# and tests it without installing it on this machine: its control fields and
# layout, its hardening, the same tree from `cmake --install BUILD_DIR`, the
# manual pages, its maintainer scripts in a temporary root (fresh install, a
# planted link, a user racing the postinst, an upgrade from 1.4.1 with a
# changed configuration, remove and purge, through dpkg --root), one whole call
# from the unpacked tree as a user of the group dialout, the log's rotation,
# and lintian on the package and its source.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
umask 022
started=$SECONDS

work=$(mktemp -d /tmp/ostrel-package-XXXXXX)
pids=()
# Runs on every way out; a helper that has already ended is no failure.
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "package test: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }

# The package.
deb=$("$top/scripts/package.sh")
out=$(dirname "$deb")
echo "== package $(basename "$deb") built in $((SECONDS - started)) s"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "ostrel_${version}_${arch}.deb" ]] ||
  fail "the package's version is not the project's $version: $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package is $(field Package)" test "$(field Package)" = ostrel
check "Architecture is $(field Architecture)" test "$(field Architecture)" = "$arch"
check "Depends lacks libc6: $(field Depends)" grep -qE '(^|, )libc6 ' <<<"$(field Depends), "

# The window module is loaded only for a window: the libraries it needs are
# recommended, never required.
window=false
[[ -f $build/app/ostrel-window.so ]] && window=true
if $window; then
  check "FLTK or X11 in Depends: $(field Depends)" test -z "$(field Depends | grep -E 'fltk|libx11')"
  check "FLTK not in Recommends: $(field Recommends)" grep -q fltk <<<"$(field Recommends)"
fi

dpkg-deb -e "$deb" "$work/control"
check "conffiles: $(cat "$work/control/conffiles" 2>/dev/null)" \
  test "$(sort "$work/control/conffiles")" = $'/etc/logrotate.d/ostrel\n/etc/ostrel/ostrel.ini'
for script in preinst postinst prerm postrm; do
  check "$script not executable" test -x "$work/control/$script"
done

# The layout: "mode owner path[ -> target]" for every entry of the package.
dpkg-deb -c "$deb" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ' \
  | sed 's| \./| /|; s|/$||' >"$work/contents"
expect() {
  grep -qxF -- "$1" "$work/contents" || fail "no entry \"$1\" in the package"
}
expect "-rwxr-xr-x root/root /usr/lib/ostrel/ostrel"
$window && expect "-rw-r--r-- root/root /usr/lib/ostrel/ostrel-window.so"
expect "lrwxrwxrwx root/root /usr/bin/ostrel -> ../lib/ostrel/ostrel"
expect "-rwxr-xr-x root/root /usr/bin/ostrel-vmodem"
expect "lrwxrwxrwx root/root /usr/lib/ostrel/ostrel.ini -> /etc/ostrel/ostrel.ini"
expect "lrwxrwxrwx root/root /usr/lib/ostrel/ostrel.txt -> /var/log/ostrel/ostrel.txt"
expect "lrwxrwxrwx root/root /usr/lib/ostrel/ostrel.trace.txt -> /var/log/ostrel/ostrel.trace.txt"
expect "-rw-r--r-- root/root /etc/ostrel/ostrel.ini"
expect "-rw-r--r-- root/root /etc/logrotate.d/ostrel"
expect "-rwxr-xr-x root/root /usr/lib/ostrel/ostrel-queue"
expect "lrwxrwxrwx root/root /usr/bin/ostrel-queue -> ../lib/ostrel/ostrel-queue"
expect "-rw-r--r-- root/root /usr/lib/systemd/system/ostrel-queue@.service"
expect "-rw-r--r-- root/root /usr/lib/sysusers.d/ostrel-queue.conf"
expect "-rw-r--r-- root/root /usr/lib/tmpfiles.d/ostrel-queue.conf"
expect "-rw-r--r-- root/root /usr/share/man/man5/ostrel.ini.5.gz"
expect "-rw-r--r-- root/root /usr/share/doc/ostrel/copyright"
expect "-rw-r--r-- root/root /usr/share/doc/ostrel/changelog.gz"
check "something under /var or /opt: $(awk '$3 ~ "^/(var|opt)"' "$work/contents")" \
  test -z "$(awk '$3 ~ "^/(var|opt)"' "$work/contents")"
check "an entry not owned by root" test -z "$(grep -v ' root/root ' "$work/contents")"
# Every command has its manual page.
while read -r command; do
  expect "-rw-r--r-- root/root /usr/share/man/man1/$command.1.gz"
done < <(awk '$3 ~ "^/usr/bin/." { sub(".*/", "", $3); print $3 }' "$work/contents")

root="$work/root"
dpkg-deb -x "$deb" "$root"

# Hardening, as the binaries show it: read-only relocations bound at start,
# a stack protector, and checked calls where the compiler could not prove a
# call safe.
elves=("$root/usr/lib/ostrel/ostrel" "$root/usr/bin/ostrel-vmodem")
$window && elves+=("$root/usr/lib/ostrel/ostrel-window.so")
for elf in "${elves[@]}"; do
  check "${elf#"$root"}: no RELRO" grep -q GNU_RELRO <<<"$(readelf -lW "$elf")"
  check "${elf#"$root"}: not bound now" grep -qE 'BIND_NOW|FLAGS.*\bNOW\b' <<<"$(readelf -dW "$elf")"
done
for elf in "$root/usr/lib/ostrel/ostrel" "$root/usr/bin/ostrel-vmodem"; do
  check "${elf#"$root"}: no stack protector" grep -q __stack_chk_fail <<<"$(nm -D "$elf")"
done
check "the program has no checked call" grep -qE '__[a-z]+_chk@' <<<"$(nm -D "$root/usr/lib/ostrel/ostrel")"

# The same tree from `cmake --install` into a staging folder, but for what
# debhelper adds (copyright, changelog, lintian's overrides); the binaries
# differ by dh_strip.
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
debhelpers=(! -path './usr/share/doc*' ! -path './usr/share/lintian*')
tree() { (cd "$1" && find . -mindepth 1 "${debhelpers[@]}" -printf '%y %m %p %l\n' | sort); }
check "cmake --install differs from the package: $(diff <(tree "$root") <(tree "$work/stage"))" \
  diff -q <(tree "$root") <(tree "$work/stage")
while read -r file; do
  [[ $(od -An -tx1 -N4 "$root/$file" | tr -d ' ') == 7f454c46 ]] && continue
  check "$file differs from the package" cmp -s "$root/$file" "$work/stage/$file"
done < <(cd "$root" && find . -type f "${debhelpers[@]}")

# Manual pages: compressed without name or time stamp, rendered without warnings.
for page in "$root"/usr/share/man/man*/*.gz "$root/usr/share/doc/ostrel/changelog.gz"; do
  header=$(od -An -tx1 -N8 "$page" | tr -d ' ')
  check "$page: gzip keeps a name or a time (header $header)" test "${header:6:10}" = 0000000000
done
check "manual pages" sh "$top/tests/support/check_man_pages.sh" "$root"/usr/share/man/man*/*.gz
for page in ostrel:man1/ostrel.1.gz ostrel-vmodem:man1/ostrel-vmodem.1.gz ostrel.ini:man5/ostrel.ini.5.gz; do
  found=$(man -M "$root/usr/share/man" -w "${page%%:*}" 2>&1)
  check "man ${page%%:*} finds $found" test "$found" = "$root/usr/share/man/${page#*:}"
done

# What follows makes files of root's and of the group dialout, and acts as
# an ordinary user of that group (numeric ids, no account).
if [[ $(id -u) -ne 0 ]]; then
  echo "== not root: maintainer scripts, the call and the rotation not tried"
  exit $((failures > 0))
fi
dialout=$(getent group dialout | cut -d: -f3)
user=64123
as_user=(setpriv --reuid=$user --regid=$user --groups="$dialout" --)
chmod 755 "$work"
mkdir -p "$root/var/log"
log_dir="$root/var/log/ostrel"
postinst() {
  DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=ostrel DPKG_MAINTSCRIPT_NAME=postinst \
    sh "$work/control/postinst" configure "$@"
}
mode() { stat -c '%a %U %G' "$1"; }

# A fresh install: the folder and both files, and nothing left aside.
postinst
check "log folder: $(mode "$log_dir")" test "$(mode "$log_dir")" = "3770 root dialout"
for name in ostrel.txt ostrel.trace.txt; do
  check "$name: $(mode "$log_dir/$name")" test "$(mode "$log_dir/$name")" = "660 root dialout"
done
check "left in the log folder: $(ls -A "$log_dir")" test "$(ls -A "$log_dir")" = $'ostrel.trace.txt\nostrel.txt'

# Configured again: an existing log is kept. A link that a user planted
# where the trace was is removed, never followed: the file it points to
# keeps its bytes, mode and group.
secret="$work/secret"
echo "not yours" >"$secret"
chmod 600 "$secret"
echo "kept line" >"$log_dir/ostrel.txt"
rm "$log_dir/ostrel.trace.txt"
"${as_user[@]}" ln -s "$secret" "$log_dir/ostrel.trace.txt"
postinst 1.5.0
check "the postinst changed the log" grep -qx "kept line" "$log_dir/ostrel.txt"
check "the planted link stayed" test ! -L "$log_dir/ostrel.trace.txt"
check "trace: $(mode "$log_dir/ostrel.trace.txt")" test "$(mode "$log_dir/ostrel.trace.txt")" = "660 root dialout"
check "the link's target changed: $(mode "$secret") $(cat "$secret")" \
  test "$(mode "$secret") $(cat "$secret")" = "600 root root not yours"

# A user who plants the link again and again while the postinst runs gains
# nothing either, at any moment of its run.
"${as_user[@]}" sh -c 'while :; do ln -s "$1" "$2" 2>/dev/null; done' racer "$secret" "$log_dir/ostrel.trace.txt" &
pids+=($!)
for _ in $(seq 40); do
  rm -f "$log_dir/ostrel.trace.txt"
  postinst 1.5.0 2>/dev/null
done
kill "${pids[-1]}"
wait "${pids[-1]}" 2>/dev/null || true
check "a racing link changed its target: $(mode "$secret") $(cat "$secret")" \
  test "$(mode "$secret") $(cat "$secret")" = "600 root root not yours"
rm -f "$log_dir/ostrel.trace.txt"
postinst 1.5.0

# One whole call from the unpacked tree, through /usr/bin/ostrel, with the
# absolute links next to the program pointing into the temporary root.
for link in usr/lib/ostrel/ostrel.ini usr/lib/ostrel/ostrel.txt usr/lib/ostrel/ostrel.trace.txt; do
  ln -sfn "$root$(readlink "$root/$link")" "$root/$link"
done
# The program finds its files next to itself through the link in /usr/bin.
help=$(OSTREL_UI=none "$root/usr/bin/ostrel" --help)
check "--help names no $root/usr/lib/ostrel/ostrel.ini: $help" grep -qxF "  $root/usr/lib/ostrel/ostrel.ini" <<<"$help"
shown=$(OSTREL_UI=none "$root/usr/bin/ostrel" --version)
check "--version shows \"$shown\"" test "$shown" = "ostrel $version"

user_dir="$work/user"
mkdir -p "$user_dir/home"
chown -R $user:$user "$user_dir"
ini="$root/etc/ostrel/ostrel.ini"
check "the shipped configuration does not turn the log on" grep -q $'^LOG=OUI\r$' "$ini"
# call NAME [MODEM OPTION...]: one call as the user, on the packaged modem.
call() {
  local name=$1 port
  shift
  coproc MODEM { exec "${as_user[@]}" "$root/usr/bin/ostrel-vmodem" --log "$user_dir/$name.log" "$@"; }
  pids+=("$MODEM_PID")
  read -r port <&"${MODEM[0]}"
  sed -i "s|^Port=.*\r\$|Port=$port\r|; s|^FichierOK=.*\r\$|FichierOK=$user_dir/ok.txt\r|" "$ini"
  echo "== $name on the packaged virtual modem ($port) as user $user, group dialout"
  # Its system log line goes to a socket nobody listens on, not to this machine's log.
  HOME="$user_dir/home" XDG_CONFIG_HOME="$user_dir/home/.config" OSTREL_UI=none \
    OSTREL_SYSLOG_SOCKET="$work/no-syslog" \
    timeout 120 "${as_user[@]}" "$root/usr/bin/ostrel" 0612345678 "Essai du paquet"
  wait "${pids[-1]}" || true
}
call "a whole call"
sent=$'Le message a \xe9t\xe9 envoy\xe9 au 0612345678\r'
log="$log_dir/ostrel.txt"
check "log line missing behind the link: $(cat -v "$log" 2>&1)" grep -qF -- "$sent" "$log"
check "success file: $(cat -v "$user_dir/ok.txt" 2>&1)" grep -sqF -- "$sent" "$user_dir/ok.txt"
check "trace empty behind the link" test -s "$log_dir/ostrel.trace.txt"
check "the modem took no message" grep -q ' FIELD part1 ' "$user_dir/a whole call.log"

# The log's rotation: the shipped file as it is, then a forced rotation of
# the temporary root's log, after which the next call's line lands in the
# new file.
rotate=$(logrotate -d -s "$work/logrotate.state" "$root/etc/logrotate.d/ostrel" 2>&1) ||
  fail "logrotate -d on the shipped file: $rotate"
check "logrotate -d: $(grep -i error <<<"$rotate")" test -z "$(grep -i error <<<"$rotate")"
sed "s|^/var/log/ostrel/|$log_dir/|" "$root/etc/logrotate.d/ostrel" >"$work/logrotate.conf"
logrotate -f -s "$work/logrotate.state" "$work/logrotate.conf" || fail "forced rotation"
check "the rotated log lacks the call: $(ls "$log_dir")" grep -qF -- "$sent" "$log.1"
check "new log: $(mode "$log") $(stat -c %s "$log")" test "$(mode "$log") $(stat -c %s "$log")" = "660 root dialout 0"
call "a busy call" --fail dial-busy
failed=$'Le message n\'a pas pu \xeatre envoy\xe9 au 0612345678\r'
check "the next line is not in the new log: $(cat -v "$log")" grep -qF -- "$failed" "$log"
check "the next line went to the rotated log" test -z "$(grep -F -- "$failed" "$log.1")"

# Upgrade from 1.4.1 (/opt/ostrel, /etc/opt/ostrel) with a changed
# configuration and a log, then remove and purge, by dpkg in a root of its
# own; its maintainer scripts run there without chroot, under DPKG_ROOT.
old="$work/old"
mkdir -p "$old/DEBIAN" "$old/opt/ostrel" "$old/etc/opt/ostrel"
printf 'Package: ostrel\nVersion: 1.4.1\nArchitecture: %s\nMaintainer: Ostrel developers <ostrel@example.org>\nDescription: old layout\n' \
  "$arch" >"$old/DEBIAN/control"
echo /etc/opt/ostrel/ostrel.ini >"$old/DEBIAN/conffiles"
printf '[OSTREL]\r\nPort=COM1\r\nLOG=\r\n' >"$old/etc/opt/ostrel/ostrel.ini"
cp "$root/usr/lib/ostrel/ostrel" "$old/opt/ostrel/ostrel"
ln -s /etc/opt/ostrel/ostrel.ini "$old/opt/ostrel/ostrel.ini"
# What 1.4.1's postinst made: the folder and files readable by all.
cat >"$old/DEBIAN/postinst" <<'SH'
#!/bin/sh
set -e
dir="$DPKG_ROOT/var/log/ostrel"
if [ "$1" = configure ] && [ ! -d "$dir" ]; then
  mkdir -p "$dir"; chgrp dialout "$dir"; chmod 3775 "$dir"
  for name in ostrel.txt ostrel.trace.txt; do
    : > "$dir/$name"; chgrp dialout "$dir/$name"; chmod 0664 "$dir/$name"
  done
fi
SH
chmod 755 "$old/DEBIAN/postinst"
dpkg-deb --root-owner-group -b "$old" "$work/old.deb" >/dev/null
target="$work/target"
mkdir -p "$target/var/lib/dpkg/updates" "$target/var/log"
touch "$target/var/lib/dpkg/status"
# The libraries the package depends on are this machine's, not the root's.
dpkg_in() { dpkg --root="$target" --force-script-chrootless --force-depends --force-confold "$@" >>"$work/dpkg.log" 2>&1; }
dpkg_in -i "$work/old.deb" || fail "1.4.1 does not install: $(cat "$work/dpkg.log")"
printf '[OSTREL]\r\nPort=/dev/ttyUSB0\r\nLOG=OUI\r\n' >"$target/etc/opt/ostrel/ostrel.ini"
echo "line of 1.4.1" >"$target/var/log/ostrel/ostrel.txt"
dpkg_in -i "$deb" || fail "the upgrade failed: $(cat "$work/dpkg.log")"
check "the changed configuration is lost: $(cat -v "$target/etc/ostrel/ostrel.ini")" \
  grep -q '^Port=/dev/ttyUSB0' "$target/etc/ostrel/ostrel.ini"
check "/etc/opt/ostrel or /opt/ostrel is left" test ! -e "$target/etc/opt/ostrel" -a ! -e "$target/opt/ostrel"
check "the log of 1.4.1 is lost" grep -qx "line of 1.4.1" "$target/var/log/ostrel/ostrel.txt"
check "upgraded log folder: $(mode "$target/var/log/ostrel")" \
  test "$(mode "$target/var/log/ostrel")" = "3770 root dialout"
# The queue's user, then its folders; nothing is enabled.
if command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  check "no user ostrel in the root" grep -q '^ostrel:' "$target/etc/passwd"
  check "no group ostrel in the root" grep -q '^ostrel:' "$target/etc/group"
  check "the queue's outgoing folder: $(stat -c %a "$target/var/spool/ostrel/outgoing" 2>&1)" \
    test "$(stat -c %a "$target/var/spool/ostrel/outgoing")" = 3770
  check "the queue's sent folder: $(stat -c %a "$target/var/spool/ostrel/sent" 2>&1)" \
    test "$(stat -c %a "$target/var/spool/ostrel/sent")" = 2750
fi
check "a unit is enabled" test -z "$(find "$target/etc/systemd" -name 'ostrel*' 2>/dev/null)"
dpkg_in -r ostrel || fail "remove failed: $(cat "$work/dpkg.log")"
check "remove took the log" grep -qx "line of 1.4.1" "$target/var/log/ostrel/ostrel.txt"
dpkg_in -P ostrel || fail "purge failed: $(cat "$work/dpkg.log")"
check "purge left /var/log/ostrel" test ! -e "$target/var/log/ostrel"
check "purge left the configuration" test ! -e "$target/etc/ostrel"

# lintian, pedantic, on the package and on its source: no error, no warning.
echo "== lintian --pedantic"
lintian_status=0
report=$(lintian --pedantic --display-info --fail-on error,warning "$deb" "$out/ostrel_${version}.dsc" 2>&1) || lintian_status=$?
grep -v '^running with root privileges' <<<"$report" || true
((lintian_status == 0)) || fail "lintian reports errors or warnings"

echo "== package build and test took $((SECONDS - started)) s"
if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "== package test passed"
