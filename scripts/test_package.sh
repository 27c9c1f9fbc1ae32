#!/usr/bin/env bash
# test_package.sh BUILD_DIR: builds the Debian packages ostrel and
# ostrel-window (scripts/package.sh) and tests them without installing them on
# this machine: their control fields and layout, what apt would install with
# ostrel alone (no toolkit, no X11), their hardening, the same tree from
# `cmake --install BUILD_DIR`, the manual pages, the maintainer scripts in a
# temporary root (fresh install, a planted link, a user racing the postinst,
# an upgrade from 1.4.1 with a changed configuration, from 1.5.0 whose ostrel
# held the window module, remove and purge, through dpkg --root), whole calls
# from the unpacked tree of ostrel alone as a user of the group dialout, the
# window module loaded once ostrel-window is there, the log's rotation, and
# lintian on both packages and their source.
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

# The packages: ostrel's path first, then ostrel-window's.
debs=$("$top/scripts/package.sh")
deb=${debs%%$'\n'*}
window_deb=${debs#*$'\n'}
out=$(dirname "$deb")
echo "== packages $(basename "$deb") and $(basename "$window_deb") built in $((SECONDS - started)) s"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
[[ $(basename "$deb") == "ostrel_${version}_${arch}.deb" ]] ||
  fail "the package's version is not the project's $version: $(basename "$deb")"
[[ $(basename "$window_deb") == "ostrel-window_${version}_${arch}.deb" ]] ||
  fail "the window's package is not ostrel-window at $version: $(basename "$window_deb")"

# field [DEB] NAME: a control field of DEB, ostrel's package by default.
field() { if (($# == 2)); then dpkg-deb -f "$1" "$2"; else dpkg-deb -f "$deb" "$1"; fi; }
check "Package is $(field Package)" test "$(field Package)" = ostrel
check "Architecture is $(field Architecture)" test "$(field Architecture)" = "$arch"
check "Depends lacks libc6: $(field Depends)" grep -qE '(^|, )libc6 ' <<<"$(field Depends), "
# ostrel needs no toolkit: the window's package is only suggested.
check "FLTK or X11 in Depends: $(field Depends)" test -z "$(field Depends | grep -E 'fltk|x11')"
check "Recommends: $(field Recommends)" test -z "$(field Recommends)"
check "Suggests: $(field Suggests)" test "$(field Suggests)" = ostrel-window

# ostrel-window: the module and the toolkit it needs, with the program of its
# own version. Up to 1.5.0 the module was in ostrel, which it replaces there.
check "Package is $(field "$window_deb" Package)" test "$(field "$window_deb" Package)" = ostrel-window
check "Architecture is $(field "$window_deb" Architecture)" test "$(field "$window_deb" Architecture)" = "$arch"
window_depends="$(field "$window_deb" Depends), "
check "ostrel-window lacks ostrel (= $version): $window_depends" grep -qF "ostrel (= $version), " <<<"$window_depends"
check "ostrel-window lacks FLTK or X11: $window_depends" grep -qE '(^|, )libfltk1\.3 .*(^|, )libx11-6 ' <<<"$window_depends"
for name in Breaks Replaces; do
  check "ostrel-window's $name: $(field "$window_deb" $name)" test "$(field "$window_deb" $name)" = "ostrel (<< 1.6.0~)"
done

# What apt installs on a machine that has nothing yet, recommendations
# included: ostrel alone brings no FLTK or X11 library; with ostrel-window both
# come (which shows that the list is read right).
nothing="$work/nothing-installed"
: >"$nothing"
installed() {
  apt-get -s -o Dir::State::status="$nothing" -o APT::Install-Recommends=true install "$@" 2>&1 |
    awk '$1 == "Inst" { print $2 }'
}
toolkit='fltk|x11|^libx(cb|ft|ext|render|inerama|fixes|cursor|au|dmcp)[0-9-]'
alone=$(installed "$deb")
with_window=$(installed "$deb" "$window_deb")
check "apt cannot install ostrel: $(apt-get -s -o Dir::State::status="$nothing" install "$deb" 2>&1 | tail -3)" \
  grep -qx ostrel <<<"$alone"
check "ostrel alone brings $(grep -E "$toolkit" <<<"$alone" | tr '\n' ' ')" test -z "$(grep -E "$toolkit" <<<"$alone")"
check "ostrel-window does not bring FLTK and X11: $(grep -E "$toolkit" <<<"$with_window" | tr '\n' ' ')" \
  test "$(grep -cE '^(libfltk1\.3|libx11-6)$' <<<"$with_window")" = 2

dpkg-deb -e "$deb" "$work/control"
check "conffiles: $(cat "$work/control/conffiles" 2>/dev/null)" \
  test "$(sort "$work/control/conffiles")" = \
    $'/etc/logrotate.d/ostrel\n/etc/ostrel/gateway.conf\n/etc/ostrel/ostrel.ini\n/etc/ostrel/queue.conf'
for script in preinst postinst prerm postrm; do
  check "$script not executable" test -x "$work/control/$script"
done

# The layout: "mode owner path[ -> target]" for every entry of a package.
contents() {
  dpkg-deb -c "$1" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ' | sed 's| \./| /|; s|/$||'
}
contents "$deb" >"$work/contents"
expect() {
  grep -qxF -- "$1" "$work/contents" || fail "no entry \"$1\" in the package"
}
expect "-rwxr-xr-x root/root /usr/lib/ostrel/ostrel"
check "ostrel holds the window module" test -z "$(grep -F ostrel-window.so "$work/contents")"
# ostrel-window holds the module and its copyright and changelog, nothing more.
window_files=$(contents "$window_deb" | grep -v "^d" | sort)
check "ostrel-window holds: $window_files" test "$window_files" = "$(printf '%s\n' \
  "-rw-r--r-- root/root /usr/lib/ostrel/ostrel-window.so" \
  "-rw-r--r-- root/root /usr/share/doc/ostrel-window/changelog.gz" \
  "-rw-r--r-- root/root /usr/share/doc/ostrel-window/copyright")"
dpkg-deb -e "$window_deb" "$work/window-control"
check "ostrel-window has maintainer scripts: $(ls "$work/window-control")" \
  test "$(ls "$work/window-control")" = control$'\n'md5sums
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
window_root="$work/window-root"
dpkg-deb -x "$window_deb" "$window_root"

# Hardening, as the binaries show it: read-only relocations bound at start,
# a stack protector, and checked calls where the compiler could not prove a
# call safe.
elves=("$root/usr/lib/ostrel/ostrel" "$root/usr/bin/ostrel-vmodem" "$window_root/usr/lib/ostrel/ostrel-window.so")
for elf in "${elves[@]}"; do
  check "${elf#"$work"}: no RELRO" grep -q GNU_RELRO <<<"$(readelf -lW "$elf")"
  check "${elf#"$work"}: not bound now" grep -qE 'BIND_NOW|FLAGS.*\bNOW\b' <<<"$(readelf -dW "$elf")"
done
for elf in "$root/usr/lib/ostrel/ostrel" "$root/usr/bin/ostrel-vmodem"; do
  check "${elf#"$root"}: no stack protector" grep -q __stack_chk_fail <<<"$(nm -D "$elf")"
done
check "the program has no checked call" grep -qE '__[a-z]+_chk@' <<<"$(nm -D "$root/usr/lib/ostrel/ostrel")"

# The same tree from `cmake --install` into a staging folder as the two
# packages' together (ostrel's alone where BUILD_DIR has no window), but for
# what debhelper adds (copyright, changelog, lintian's overrides); the
# binaries differ by dh_strip.
DESTDIR="$work/stage" cmake --install "$build" >/dev/null
roots=("$root")
[[ -f $build/app/ostrel-window.so ]] && roots+=("$window_root")
debhelpers=(! -path './usr/share/doc*' ! -path './usr/share/lintian*')
tree() {
  local dir
  for dir in "$@"; do (cd "$dir" && find . -mindepth 1 "${debhelpers[@]}" -printf '%y %m %p %l\n'); done | sort -u
}
check "cmake --install differs from the packages: $(diff <(tree "${roots[@]}") <(tree "$work/stage"))" \
  diff -q <(tree "${roots[@]}") <(tree "$work/stage")
for dir in "${roots[@]}"; do
  while read -r file; do
    [[ $(od -An -tx1 -N4 "$dir/$file" | tr -d ' ') == 7f454c46 ]] && continue
    check "$file differs from the package" cmp -s "$dir/$file" "$work/stage/$file"
  done < <(cd "$dir" && find . -type f "${debhelpers[@]}")
done

# Manual pages: compressed without name or time stamp, rendered without warnings.
for page in "$root"/usr/share/man/man*/*.gz "$root/usr/share/doc/ostrel/changelog.gz" \
            "$window_root/usr/share/doc/ostrel-window/changelog.gz"; do
  header=$(od -An -tx1 -N8 "$page" | tr -d ' ')
  check "$page: gzip keeps a name or a time (header $header)" test "${header:6:10}" = 0000000000
done
check "manual pages" sh "$top/tests/support/check_man_pages.sh" "$root"/usr/share/man/man*/*.gz
for page in ostrel:man1/ostrel.1.gz ostrel-vmodem:man1/ostrel-vmodem.1.gz ostrel-queue:man1/ostrel-queue.1.gz \
            ostrel.ini:man5/ostrel.ini.5.gz; do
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
# call NAME [MODEM OPTION...]: one call as the user, on the packaged modem,
# with the window asked for: ostrel has no module, so the call goes on as it
# does without a display, and says nothing of it off a terminal.
call() {
  local name=$1 port
  shift
  coproc MODEM { exec "${as_user[@]}" "$root/usr/bin/ostrel-vmodem" --log "$user_dir/$name.log" "$@"; }
  pids+=("$MODEM_PID")
  read -r port <&"${MODEM[0]}"
  sed -i "s|^Port=.*\r\$|Port=$port\r|; s|^FichierOK=.*\r\$|FichierOK=$user_dir/ok.txt\r|" "$ini"
  echo "== $name on the packaged virtual modem ($port) as user $user, group dialout"
  # Its system log line goes to a socket nobody listens on, not to this machine's log.
  HOME="$user_dir/home" XDG_CONFIG_HOME="$user_dir/home/.config" OSTREL_UI=window \
    OSTREL_SYSLOG_SOCKET="$work/no-syslog" \
    timeout 120 "${as_user[@]}" "$root/usr/bin/ostrel" 0612345678 "Essai du paquet" 2>"$user_dir/$name.err"
  wait "${pids[-1]}" || true
}
call "a whole call"
sent=$'Le message a \xe9t\xe9 envoy\xe9 au 0612345678\r'
log="$log_dir/ostrel.txt"
check "log line missing behind the link: $(cat -v "$log" 2>&1)" grep -qF -- "$sent" "$log"
check "success file: $(cat -v "$user_dir/ok.txt" 2>&1)" grep -sqF -- "$sent" "$user_dir/ok.txt"
check "trace empty behind the link" test -s "$log_dir/ostrel.trace.txt"
check "the modem took no message" grep -q ' FIELD part1 ' "$user_dir/a whole call.log"
check "a successful call without the window wrote: $(cat "$user_dir/a whole call.err")" \
  test ! -s "$user_dir/a whole call.err"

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

# on_terminal COMMAND...: what COMMAND, run as the user, shows on a terminal
# (in the C locale, off any display), with its system log line kept here.
on_terminal() {
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$user_dir/home" XDG_CONFIG_HOME="$user_dir/home/.config" \
    LC_ALL=C.UTF-8 LANGUAGE= OSTREL_SYSLOG_SOCKET="$work/no-syslog" \
    script -qec "$(printf '%q ' "${as_user[@]}" "$@")" /dev/null | tr -d '\r'
}
# On a terminal, the missing module is said in one line, and the run goes on:
# here a refused command line, which says why as ever.
module="$root/usr/lib/ostrel/ostrel-window.so"
shown=$(OSTREL_UI=window on_terminal "$root/usr/bin/ostrel" 06)
check "without the module, a terminal shows: $shown" \
  grep -qF "ostrel: no window: $module: No such file or directory" <<<"$shown"
check "without the module, the refused line is not said: $shown" grep -qF "no message" <<<"$shown"

# With ostrel-window's tree beside ostrel's, the program loads the module and
# the toolkit it needs (off a display it then draws on the terminal).
dpkg-deb -x "$window_deb" "$root"
# The loader's trace of the program alone (the user's own file, which the
# processes of root's before it do not make).
shown=$(OSTREL_UI=window on_terminal env LD_DEBUG=files LD_DEBUG_OUTPUT="$user_dir/loaded" \
  "$root/usr/bin/ostrel" 06)
loaded=$(cat "$user_dir"/loaded.* 2>&1)
check "the packaged module is not loaded: $(grep -F ostrel-window <<<"$loaded")" grep -qF "file=$module " <<<"$loaded"
check "the module's toolkit is not loaded" grep -qE 'file=libfltk\.so[^ ]* .*needed by .*ostrel-window\.so' <<<"$loaded"
check "with the module, a terminal shows: $shown" test -z "$(grep -F "no window" <<<"$shown")"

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
# new_target DIR: an empty root for dpkg, which dpkg_in acts on from then on.
new_target() {
  target=$1
  mkdir -p "$target/var/lib/dpkg/updates" "$target/var/log"
  touch "$target/var/lib/dpkg/status"
}
new_target "$work/target"
# The libraries the package depends on are this machine's, not the root's.
dpkg_in() { dpkg --root="$target" --force-script-chrootless --force-depends --force-confold "$@" >>"$work/dpkg.log" 2>&1; }
# owner_in PATH: the package of the root that holds PATH, and its version.
owner_in() {
  local name
  name=$(dpkg-query --admindir="$target/var/lib/dpkg" -S "$1" 2>/dev/null | cut -d: -f1)
  [[ -n $name ]] && echo "$name $(dpkg-query --admindir="$target/var/lib/dpkg" -W -f '${Version}' "$name")"
}
module_path=/usr/lib/ostrel/ostrel-window.so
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
# ostrel alone has no window; ostrel-window adds it, and goes again alone.
check "ostrel alone put a window module in place" test ! -e "$target$module_path"
dpkg_in -i "$window_deb" || fail "ostrel-window does not install: $(cat "$work/dpkg.log")"
check "the module after ostrel-window: $(owner_in $module_path)" \
  test -f "$target$module_path" -a "$(owner_in $module_path)" = "ostrel-window $version"
dpkg_in -r ostrel-window || fail "ostrel-window's remove failed: $(cat "$work/dpkg.log")"
check "removing ostrel-window left the module" test ! -e "$target$module_path"
dpkg_in -r ostrel || fail "remove failed: $(cat "$work/dpkg.log")"
check "remove took the log" grep -qx "line of 1.4.1" "$target/var/log/ostrel/ostrel.txt"
dpkg_in -P ostrel || fail "purge failed: $(cat "$work/dpkg.log")"
check "purge left /var/log/ostrel" test ! -e "$target/var/log/ostrel"
check "purge left the configuration" test ! -e "$target/etc/ostrel"

# Upgrade from 1.5.0, whose ostrel held the window module. ostrel-window
# cannot go onto it alone (it breaks ostrel before 1.6.0); installed with the
# new ostrel, in the order that has it take the module over while 1.5.0 still
# holds it (as apt may, with --auto-deconfigure), it replaces that file. The
# new ostrel alone leaves no module behind: the window then needs ostrel-window.
old="$work/old-1.5.0"
mkdir -p "$old/DEBIAN" "$old/usr/lib/ostrel"
printf 'Package: ostrel\nVersion: 1.5.0\nArchitecture: %s\nMaintainer: Ostrel developers <ostrel@example.org>\nDescription: the module within\n' \
  "$arch" >"$old/DEBIAN/control"
cp "$root/usr/lib/ostrel/ostrel" "$window_root$module_path" "$old/usr/lib/ostrel/"
dpkg-deb --root-owner-group -b "$old" "$work/old-1.5.0.deb" >/dev/null
new_target "$work/target-1.5.0"
dpkg_in -i "$work/old-1.5.0.deb" || fail "1.5.0 does not install: $(cat "$work/dpkg.log")"
dpkg_in -i "$window_deb" && fail "ostrel-window went onto ostrel 1.5.0"
check "the module after ostrel-window was refused: $(owner_in $module_path)" \
  test -f "$target$module_path" -a "$(owner_in $module_path)" = "ostrel 1.5.0"
dpkg_in --auto-deconfigure -i "$window_deb" "$deb" ||
  fail "the upgrade from 1.5.0 with ostrel-window failed: $(cat "$work/dpkg.log")"
check "the module after the upgrade: $(owner_in $module_path)" \
  test -f "$target$module_path" -a "$(owner_in $module_path)" = "ostrel-window $version"
check "ostrel after the upgrade: $(owner_in /usr/lib/ostrel/ostrel)" \
  test "$(owner_in /usr/lib/ostrel/ostrel)" = "ostrel $version"
new_target "$work/target-1.5.0-alone"
dpkg_in -i "$work/old-1.5.0.deb" || fail "1.5.0 does not install: $(cat "$work/dpkg.log")"
dpkg_in -i "$deb" || fail "the upgrade from 1.5.0 failed: $(cat "$work/dpkg.log")"
check "ostrel alone kept the module of 1.5.0: $(owner_in $module_path)" test ! -e "$target$module_path"

# lintian, pedantic, on both packages and on their source: no error, no warning.
echo "== lintian --pedantic"
lintian_status=0
report=$(lintian --pedantic --display-info --fail-on error,warning "$deb" "$window_deb" "$out/ostrel_${version}.dsc" 2>&1) ||
  lintian_status=$?
grep -v '^running with root privileges' <<<"$report" || true
((lintian_status == 0)) || fail "lintian reports errors or warnings"

echo "== package build and test took $((SECONDS - started)) s"
if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "== package test passed"
