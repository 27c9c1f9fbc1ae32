#!/bin/sh
# check_catalogues.sh TOP: every text that the sources under TOP mark with
# Translated() has a translation, not fuzzy, in each catalogue TOP/po/*.po.
set -eu
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$top"
sh po/extract.sh xgettext "$work/ostrel.pot" 0
status=0
for catalogue in po/*.po; do
  msgcmp "$catalogue" "$work/ostrel.pot" || status=1
done
exit $status
