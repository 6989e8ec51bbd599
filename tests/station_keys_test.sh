#!/usr/bin/env bash
# The station view under Xvfb, typed into with the keyboard's own events
# (xdotool): Enter alone is refused, "@N" and a code and Enter program the
# board on port N, and what is on record is exactly what was typed.
#   station_keys_test.sh BIN-DIR
set -euo pipefail
bin=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-station-keys.XXXXXX")
cleanup() {
  [ -s "$work/pid" ] && kill "$(cat "$work/pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Apart from the user's own settings and records.
while read -r v; do unset "$v"; done < <(compgen -e | grep '^VESK_' || true)
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
# Its scratch files (Qt's runtime folder among them) go with it too.
mkdir -m 700 "$work/runtime" "$work/tmp"
export XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/tmp
unset QT_QPA_PLATFORM
"$bin/make_sample_image" "$work/image.bin" 900 >/dev/null

cat >"$work/session.sh" <<SESSION
set -euo pipefail
"$bin/vesk" station -p sim,sim --next key --boards 1 --db "$work/records.db" --station keys "$work/image.bin" \
  >"$work/vesk.log" 2>&1 &
echo \$! >"$work/pid"
# The title names the port the next code is for once the ports wait.
window=\$(timeout 60 xdotool search --sync --name "next code for" | head -1)
xdotool windowfocus --sync "\$window"
xdotool key --delay 40 Return
for entry in @2 SN-0002 @1 SN-0001; do
  xdotool type --delay 40 "\$entry"
  xdotool key Return
  sleep 0.3
done
for _ in \$(seq 120); do
  [ "\$("$bin/vesk-cli" history --db "$work/records.db" --csv 2>/dev/null | grep -c ',ok,')" -ge 2 ] && break
  sleep 0.5
done
kill "\$(cat "$work/pid")"
SESSION
xvfb-run -a -s "-screen 0 1280x900x24" bash "$work/session.sh" || true
records() { "$bin/vesk-cli" history --db "$work/records.db" --csv 2>/dev/null || true; }
out=$(records)
echo "$out"
status=0
echo "$out" | grep -q 'SN-0001' || { echo "FAILED: no record of SN-0001"; status=1; }
echo "$out" | grep -q 'SN-0002' || { echo "FAILED: no record of SN-0002"; status=1; }
[ "$(echo "$out" | grep -c ',ok,')" -eq 2 ] || { echo "FAILED: not two boards that passed"; status=1; }
[ "$(echo "$out" | tail -n +2 | wc -l)" -eq 2 ] || { echo "FAILED: Enter alone left a record"; status=1; }
exit $status
