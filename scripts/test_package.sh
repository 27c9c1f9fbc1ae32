#!/usr/bin/env bash
# test_package.sh BUILD_DIR: builds the Debian package from a built tree and
# tests it without installing it on this machine: its layout and control
# fields, the same tree from `cmake --install`, its postinst and one whole
# call from the unpacked tree on the unpacked virtual modem, with the links
# to the configuration and the log pointing into a temporary root. Runs
# lintian when it is installed and fails on its errors.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
umask 022

work=$(mktemp -d /tmp/ostrel-package-XXXXXX)
modem_pid=
# Runs on every way out; a modem that has already ended is no failure.
cleanup() {
  if [[ -n $modem_pid ]]; then kill "$modem_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "package test: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; "$@" || fail "$what"; }

# The package.
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
deb="$work/out/ostrel_${version}_${arch}.deb"
[[ -f $deb ]] || { echo "package test: no $deb" >&2; ls "$work/out" >&2; exit 1; }
echo "== package $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
check "Package is $(field Package)" test "$(field Package)" = ostrel
check "Version is $(field Version), not $version" test "$(field Version)" = "$version"
check "Architecture is $(field Architecture)" test "$(field Architecture)" = "$arch"
check "Depends lacks libc6: $(field Depends)" grep -q '^libc6 ' <<<"$(field Depends), "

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
  test "$(cat "$work/control/conffiles")" = /etc/opt/ostrel/ostrel.ini
check "postinst not executable" test -x "$work/control/postinst"

# The layout: "mode owner path[ -> target]" for every entry of the package.
dpkg-deb -c "$deb" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ' \
  | sed 's| \./| /|; s|/$||' >"$work/contents"
expect() {
  grep -qxF -- "$1" "$work/contents" || fail "no entry \"$1\" in the package"
}
expect "-rwxr-xr-x root/root /opt/ostrel/ostrel"
expect "-rwxr-xr-x root/root /opt/ostrel/vmodem"
$window && expect "-rw-r--r-- root/root /opt/ostrel/ostrel-window.so"
expect "lrwxrwxrwx root/root /usr/bin/ostrel -> /opt/ostrel/ostrel"
expect "lrwxrwxrwx root/root /opt/ostrel/ostrel.ini -> /etc/opt/ostrel/ostrel.ini"
expect "lrwxrwxrwx root/root /opt/ostrel/ostrel.txt -> /var/log/ostrel/ostrel.txt"
expect "lrwxrwxrwx root/root /opt/ostrel/ostrel.trace.txt -> /var/log/ostrel/ostrel.trace.txt"
expect "-rw-r--r-- root/root /etc/opt/ostrel/ostrel.ini"
expect "-rw-r--r-- root/root /usr/share/man/man1/ostrel.1.gz"
expect "-rw-r--r-- root/root /usr/share/man/man5/ostrel.ini.5.gz"
expect "-rw-r--r-- root/root /usr/share/doc/ostrel/copyright"
expect "-rw-r--r-- root/root /usr/share/doc/ostrel/changelog.gz"
check "something under /var: the postinst makes the log folder" \
  test -z "$(awk '$3 ~ "^/var"' "$work/contents")"
check "an entry not owned by root" test -z "$(grep -v ' root/root ' "$work/contents")"

# The same tree from `cmake --install` into a staging folder.
root="$work/root"
dpkg-deb -x "$deb" "$root"
DESTDIR="$work/stage" cmake --install "$build" --prefix /usr --strip >/dev/null
tree() { (cd "$1" && find . -mindepth 1 -printf '%y %m %p %l\n' | sort); }
check "cmake --install differs from the package: $(diff <(tree "$root") <(tree "$work/stage"))" \
  diff -q <(tree "$root") <(tree "$work/stage")
while read -r file; do
  check "$file differs from the package" cmp -s "$root/$file" "$work/stage/$file"
done < <(cd "$root" && find . -type f)

# Manual pages: compressed without name or time stamp, rendered without warnings.
for page in "$root"/usr/share/man/man*/*.gz "$root/usr/share/doc/ostrel/changelog.gz"; do
  header=$(od -An -tx1 -N8 "$page" | tr -d ' ')
  check "$page: gzip keeps a name or a time (header $header)" test "${header:6:10}" = 0000000000
done
check "manual pages" sh "$top/packaging/check_man_pages.sh" "$root"/usr/share/man/man*/*.gz
for page in ostrel:man1/ostrel.1.gz ostrel.ini:man5/ostrel.ini.5.gz; do
  found=$(man -M "$root/usr/share/man" -w "${page%%:*}" 2>&1)
  check "man ${page%%:*} finds $found" test "$found" = "$root/usr/share/man/${page#*:}"
done

# The postinst, on the temporary root: the log folder with its group and
# mode, and the log and trace writable by the group. Changing a file's group
# to dialout needs root or a member of the group.
if [[ $(id -u) -eq 0 ]] || id -nG | grep -qw dialout; then
  DPKG_ROOT=$root sh "$work/control/postinst" configure
  echo "appended before" >"$root/var/log/ostrel/ostrel.txt"
  DPKG_ROOT=$root sh "$work/control/postinst" configure  # an upgrade keeps the log
  check "log folder: $(stat -c '%A %G' "$root/var/log/ostrel")" \
    test "$(stat -c '%a %G' "$root/var/log/ostrel")" = "3775 dialout"
  for name in ostrel.txt ostrel.trace.txt; do
    check "$name: $(stat -c '%A %G' "$root/var/log/ostrel/$name")" \
      test "$(stat -c '%a %G' "$root/var/log/ostrel/$name")" = "664 dialout"
  done
  check "the postinst emptied the log" grep -q "appended before" "$root/var/log/ostrel/ostrel.txt"
else
  echo "== postinst not tried: neither root nor in the group dialout"
  mkdir -p "$root/var/log/ostrel"
fi

# One whole call from the unpacked tree, through /usr/bin/ostrel, with the
# absolute links pointing into the temporary root instead.
for link in usr/bin/ostrel opt/ostrel/ostrel.ini opt/ostrel/ostrel.txt opt/ostrel/ostrel.trace.txt; do
  ln -sfn "$root$(readlink "$root/$link")" "$root/$link"
done
# The program finds its files next to itself through the link in /usr/bin.
help=$(OSTREL_UI=none "$root/usr/bin/ostrel" --help)
check "--help names no $root/opt/ostrel/ostrel.ini: $help" grep -qxF "  $root/opt/ostrel/ostrel.ini" <<<"$help"
shown=$(OSTREL_UI=none "$root/usr/bin/ostrel" --version)
check "--version shows \"$shown\"" test "$shown" = "ostrel $version"

# Started as root, the call is made by an ordinary user of the group dialout,
# as on an installed machine, so the log folder must let such a user write.
user_dir="$work/user"
mkdir -p "$user_dir/home"
as_user=()
if [[ $(id -u) -eq 0 ]]; then
  chmod 755 "$work"
  chown -R nobody:nogroup "$user_dir"
  as_user=(setpriv --reuid=nobody --regid=nogroup --groups=dialout --)
fi
coproc MODEM { exec "${as_user[@]}" "$root/opt/ostrel/vmodem" --log "$user_dir/vmodem.log"; }
modem_pid=$MODEM_PID
read -r port <&"${MODEM[0]}"
ini="$root/etc/opt/ostrel/ostrel.ini"
sed -i "s|^Port=COM1\r\$|Port=$port\r|; s|^LOG=\r\$|LOG=OUI\r|; s|^FichierOK=\r\$|FichierOK=$user_dir/ok.txt\r|" "$ini"
check "the shipped configuration did not take the settings of the call" \
  test "$(grep -c -e "^Port=$port" -e '^LOG=OUI' -e '^FichierOK=/' "$ini")" = 3
echo "== one call on the packaged virtual modem ($port) as $("${as_user[@]}" id -un)"
# Its system log line goes to a socket nobody listens on, not to this machine's log.
HOME="$user_dir/home" XDG_CONFIG_HOME="$user_dir/home/.config" OSTREL_UI=none \
  OSTREL_SYSLOG_SOCKET="$work/no-syslog" \
  timeout 120 "${as_user[@]}" "$root/usr/bin/ostrel" 0612345678 "Essai du paquet"
wait "$modem_pid" || true
modem_pid=

sent=$'Le message a \xe9t\xe9 envoy\xe9 au 0612345678\r'
log="$root/var/log/ostrel/ostrel.txt"
check "log line missing behind the link: $(cat -v "$log" 2>&1)" grep -qF -- "$sent" "$log"
check "success file: $(cat -v "$user_dir/ok.txt" 2>&1)" grep -sqF -- "$sent" "$user_dir/ok.txt"
check "trace empty behind the link" test -s "$root/var/log/ostrel/ostrel.trace.txt"
for name in ostrel.txt ostrel.trace.txt ostrel.ini; do
  check "/opt/ostrel/$name is no longer a link" test -L "$root/opt/ostrel/$name"
done
check "the modem took no message" grep -q ' FIELD part1 ' "$user_dir/vmodem.log"

if command -v lintian >/dev/null; then
  echo "== lintian"
  lintian_status=0
  report=$(lintian --fail-on error "$deb" 2>&1) || lintian_status=$?
  grep -v '^running with root privileges' <<<"$report" || true
  ((lintian_status == 0)) || fail "lintian reports errors"
else
  echo "== lintian is not installed: not run"
fi

if ((failures)); then
  echo "package test: $failures failure(s)" >&2
  exit 1
fi
echo "== package test passed"
