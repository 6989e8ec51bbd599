# Sourced by scripts/test-windows and bench/run-windows (from the project's
# top folder): a private Wine prefix with one persistent Wine server (each run
# then starts in half a second instead of ten, the server's chatter kept out of
# the results), and the simulated board behind a pseudo-terminal on COM12.
# Wine maps the machine's /dev/ttyS* to COM1 and up, and /dev/ttyS0 may be its
# console: the tool's port numbers 1-4 lead nowhere here, and the board is on
# COM12.
WINESERVER=/usr/lib/wine/wineserver
BOARD_COM=12

# Windows' windows need a display: an Xvfb of the session's own unless one is given.
start_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local number
  number=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number" 2>/dev/null &
  XVFB_PID=$!
  for _ in $(seq 200); do [ -s "$number" ] && break; sleep 0.05; done
  export DISPLAY=:$(tr -d '\n' <"$number")
  rm -f "$number"
}

wine_session_start() {  # name for the prefix folder
  start_display
  export VESK_WINEPREFIX=${VESK_WINEPREFIX:-$(mktemp -d "/tmp/vesk-wine-$1.XXXXXX")}
  export WINEPREFIX=$VESK_WINEPREFIX
  for n in 1 2 3 4; do export VESK_COM$n=none; done
  # Wine hands ODBC to the machine's own drivers, which take a Windows path
  # (%LOCALAPPDATA%\vesk\records.db) as a file name in the current folder:
  # the programs' records go to a file of the prefix's own instead.
  export VESK_DB=${VESK_DB:-$VESK_WINEPREFIX/records.db}
  ./scripts/wine-run build-windows/bin/vesk-cli.exe --version >/dev/null 2>&1  # makes the prefix
  # On a display of our own there is no window manager: told so, Wine no
  # longer waits up to 2 s for one each time a window is hidden or closed.
  if [ -n "${XVFB_PID:-}" ]; then
    ./scripts/wine-run reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
  fi
  "$WINESERVER" -w
  "$WINESERVER" -p >/dev/null 2>&1 </dev/null
}

wine_session_end() {
  stop_board
  "$WINESERVER" -k 2>/dev/null || true
  if [ -n "${XVFB_PID:-}" ]; then kill "$XVFB_PID" 2>/dev/null || true; XVFB_PID=; fi
  [ -n "${VESK_KEEP_PREFIX:-}" ] || rm -rf "$VESK_WINEPREFIX"
}

# The board follows DTR in the tool's --trace file; with a dump folder it
# writes its banks there when it stops.
start_board() {  # trace file [dump folder]
  coproc BOARD { exec build/bin/pty_board --trace "$1" ${2:+--dump "$2"}; }
  local line
  read -r -t 10 line <&"${BOARD[0]}"
  ln -sfn "${line#slave }" "$VESK_WINEPREFIX/dosdevices/com$BOARD_COM"
}

stop_board() {
  [ -n "${BOARD_PID:-}" ] || return 0
  eval "exec ${BOARD[1]}>&-" 2>/dev/null || true
  wait "$BOARD_PID" 2>/dev/null || true
  BOARD_PID=
}
