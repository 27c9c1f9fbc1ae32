#!/usr/bin/env bash
# package.sh [DIR]: builds the Debian package with `dpkg-buildpackage -us -uc
# -b` in a copy of the source tree, DIR/ostrel (default build-deb/), and leaves
# ostrel_<version>_<arch>.deb and the rest of its output in DIR. The copy holds
# the files git knows, as they are in the work tree; its build folder is kept
# from one run to the next, so that a second run compiles only what changed.
# Prints the path of the package.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$top/build-deb}
mkdir -p "$out"
out=$(cd "$out" && pwd)
src="$out/ostrel"
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_GNU_TYPE)
kept="$out/obj-$triplet"

if [[ -d $src/obj-$triplet ]]; then
  rm -rf "$kept"
  mv "$src/obj-$triplet" "$kept"
fi
rm -rf "$src"
mkdir "$src"
# The files of the tree: in a git work tree the tracked and new ones, less
# those deleted; elsewhere all but the build folders and what a build leaves
# in debian/. tar keeps their times, so that the kept build folder sees only
# real changes.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard --deduplicate \
      | while IFS= read -r -d '' name; do [[ -e $name || -L $name ]] && printf '%s\0' "$name"; done
  else
    find . \( -path './build*' -o -path './obj-*' -o -path ./.git -o -path ./debian/ostrel \
             -o -path ./debian/.debhelper -o -path ./debian/files -o -path ./debian/debhelper-build-stamp \
             -o -path './debian/*.debhelper*' -o -path './debian/*.substvars' \) -prune \
      -o ! -type d -print0
  fi
}
(cd "$top" && sources | tar --null -T - -cf -) | tar -C "$src" -xf -
rm -f "$out"/ostrel_* "$out"/ostrel-dbgsym_*
# The source package, from the clean copy, beside the binary one.
(cd "$out" && dpkg-source -b ostrel) >"$out/source.log" 2>&1 || { cat "$out/source.log" >&2; exit 1; }
if [[ -d $kept ]]; then mv "$kept" "$src/"; fi

jobs=${OSTREL_JOBS:-$(nproc)}
((jobs > 8)) && jobs=8
# -nc: no clean first, which would remove the kept build folder.
options="parallel=$jobs"
[[ -n ${DEB_BUILD_OPTIONS:-} ]] && options="$DEB_BUILD_OPTIONS $options"
(cd "$src" && DEB_BUILD_OPTIONS=$options \
   dpkg-buildpackage -us -uc -b -nc) >"$out/build.log" 2>&1 || { tail -15 "$out/build.log" >&2; exit 1; }
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -SVersion)
echo "$out/ostrel_${version}_${arch}.deb"
