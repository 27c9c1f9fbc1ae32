#!/usr/bin/env bash
# run.sh [RECIPIENT [WORD...]]: builds Ostrel and sends one SMS through the
# virtual modem, then shows the result line and the trace of the call.
# Exits 0 when the message was sent, 1 when it was not.
# OSTREL_PORT=/dev/ttyUSB0 sends through a real modem on that device instead;
# OSTREL_BUILD=DIR uses the program already built in DIR, without building.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${OSTREL_BUILD:-}
if [[ -z $build ]]; then
  "$top/scripts/deps.sh"
  build="$top/build"
  "$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF
fi

recipient=${1:-0612345678}
shift || true
(($#)) || set -- "Bonjour de la part d'Ostrel"

work=$(mktemp -d -t ostrel-run-XXXXXX)
modem_pid=
# Runs on every way out; a modem that has already ended is no failure.
cleanup() {
  if [[ -n $modem_pid ]]; then kill "$modem_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
cp "$build/app/ostrel" "$work/ostrel"
# The window module sits beside the program, which looks for it there.
if [[ -f $build/app/ostrel-window.so ]]; then cp "$build/app/ostrel-window.so" "$work/"; fi

port=${OSTREL_PORT:-}
if [[ -z $port ]]; then
  coproc MODEM { exec "$build/tools/vmodem" --record "$work/received.bin" --log "$work/vmodem.log"; }
  modem_pid=$MODEM_PID
  read -r port <&"${MODEM[0]}"
  echo "virtual modem on $port"
fi

cat > "$work/ostrel.ini" <<INI
[OSTREL]
Port=$port
FichierOK=$work/ok.txt
FichierErreur=$work/erreur.txt
LOG=OUI
INI

echo "sending to $recipient: $*"
# The prepaid tokens of this trial stay in its own folder.
XDG_CONFIG_HOME="$work/config" "$work/ostrel" "$recipient" "$@" || echo "ostrel ended with status $?"

show() { iconv -f WINDOWS-1252 -t UTF-8 "$1" | tr -d '\r'; }
echo
for result in ok.txt erreur.txt; do
  if [[ -f $work/$result ]]; then echo "result ($result):"; show "$work/$result"; fi
done
if [[ -f $work/ostrel.trace.txt ]]; then
  echo
  echo "trace:"
  show "$work/ostrel.trace.txt"
fi
echo
echo "files of this call: $work"
# The success file is written only when the message was sent.
if [[ -f $work/ok.txt ]]; then
  echo "sent"
  exit 0
fi
echo "not sent"
exit 1
