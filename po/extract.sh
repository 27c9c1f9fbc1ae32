#!/bin/sh
# extract.sh XGETTEXT OUTPUT VERSION: writes the template of every text that
# the program's sources mark with Translated(), TranslatedLater() or
# TranslatedInBoth(), run from
# the project's top.
set -eu
xgettext=$1 output=$2 version=$3
# shellcheck disable=SC2046  # one argument per source file
"$xgettext" --language=C++ --keyword=Translated --keyword=TranslatedLater --keyword=TranslatedInBoth --from-code=UTF-8 \
  --add-location=file \
  --sort-by-file --package-name=ostrel --package-version="$version" \
  --msgid-bugs-address=ostrel@example.org -o "$output" \
  $(find platform comport sms app queue -name '*.cpp' | LC_ALL=C sort)
