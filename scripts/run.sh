#!/usr/bin/env bash
# run.sh [RECIPIENT [WORD...]]: builds Ostrel and sends one SMS through the
# virtual modem, then shows the result line and the trace of the call.
# OSTREL_PORT=/dev/ttyUSB0 sends through a real modem on that device instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/deps.sh"
build="$top/build"
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Release -DOSTREL_TESTS=OFF -DOSTREL_BENCH=OFF

recipient=${1:-0612345678}
shift || true
(($#)) || set -- "Bonjour de la part d'Ostrel"

work=$(mktemp -d /tmp/ostrel-run-XXXXXX)
modem_pid=
cleanup() { [[ -n $modem_pid ]] && kill "$modem_pid" 2>/dev/null; true; }
trap cleanup EXIT
cp "$build/app/ostrel" "$work/ostrel"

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
XDG_CONFIG_HOME="$work/config" "$work/ostrel" "$recipient" "$@"

show() { iconv -f WINDOWS-1252 -t UTF-8 "$1" | tr -d '\r'; }
echo
for result in ok.txt erreur.txt; do
  [[ -f $work/$result ]] && { echo "result ($result):"; show "$work/$result"; }
done
echo
echo "trace:"
show "$work/ostrel.trace.txt"
echo
echo "files of this call: $work"
