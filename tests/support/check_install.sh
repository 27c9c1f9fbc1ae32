#!/bin/sh
# check_install.sh BUILD_DIR PREFIX: `cmake --install BUILD_DIR --prefix PREFIX`
# into a staging folder (DESTDIR), then every file of the installation below
# the prefix but for the system's own places, and its links:
#   - a link within the prefix is relative and resolves in the staged tree;
#   - a link out of the prefix names an absolute place of the system: a file
#     the installation puts in /etc (staged there too), or one in /var/log
#     that the package's postinst makes;
#   - the unit starts the queue through the prefix's own link;
#   - nothing is installed in /usr when the prefix is another.
set -eu
build=$1 prefix=$2
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
status=0
fail() { echo "$*" >&2; status=1; }

if ! DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >"$stage.log" 2>&1; then
  cat "$stage.log" >&2
  rm -f "$stage.log"
  exit 1
fi
rm -f "$stage.log"
root="$stage$prefix"
[ -x "$root/lib/ostrel/ostrel" ] || fail "no program in $prefix/lib/ostrel"
[ -x "$root/lib/ostrel/ostrel-queue" ] || fail "no ostrel-queue in $prefix/lib/ostrel"
if [ "$prefix" != /usr ] && [ -e "$stage/usr" ]; then
  fail "installed under /usr: $(cd "$stage" && find usr ! -type d | head -5 | tr '\n' ' ')"
fi

links=$(cd "$root" && find . -type l | sort)
[ -n "$links" ] || fail "no link under $prefix"
for link in $links; do
  target=$(readlink "$root/$link")
  place=${link#.}
  case $target in
    /etc/*)
      [ -e "$stage$target" ] || fail "$prefix$place -> $target: not installed" ;;
    /var/log/ostrel/*) ;;
    /*)
      fail "$prefix$place -> $target: absolute" ;;
    *)
      # Resolved in the staged tree, never past its top.
      resolved=$(cd "$root/$(dirname "$link")" && realpath -e -- "$target" 2>/dev/null) ||
        { fail "$prefix$place -> $target: resolves to nothing"; continue; }
      case $resolved in
        "$root"/*) ;;
        *) fail "$prefix$place -> $target: leaves $prefix" ;;
      esac ;;
  esac
done

unit="$root/lib/systemd/system/ostrel-queue@.service"
if [ -f "$unit" ]; then
  grep -q "^ExecStart=$prefix/bin/ostrel-queue " "$unit" ||
    fail "the unit does not start $prefix/bin/ostrel-queue: $(grep '^ExecStart=' "$unit")"
else
  fail "no unit in $prefix/lib/systemd/system"
fi
for conf in sysusers.d tmpfiles.d; do
  [ -f "$root/lib/$conf/ostrel-queue.conf" ] || fail "no $prefix/lib/$conf/ostrel-queue.conf"
done
[ $status -ne 0 ] || echo "installed under $prefix: $(echo "$links" | wc -l) links, each sound"
exit $status
