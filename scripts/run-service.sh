#!/usr/bin/env bash
# Installs what is missing, builds, makes sure CUPS has a scheduler and a
# printer, then runs the service in the foreground the way systemd runs it
# (a NOTIFY_SOCKET of its own). Ctrl-C stops it.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"
PORT=59418

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

"$ROOT/scripts/install-deps.sh"

cmake -B "$BUILD" -S "$ROOT" >/dev/null
cmake --build "$BUILD" --target tollivar -j"$(nproc)"

# --- CUPS: a scheduler and at least one printer -----------------------------
scheduler_running() { lpstat -r 2>/dev/null | grep -q "scheduler is running"; }

if ! scheduler_running; then
  echo "run-service: no CUPS scheduler is running; starting one"
  if [ -d /run/systemd/system ]; then
    $SUDO systemctl start cups
  else
    $SUDO cupsd
  fi
  for _ in $(seq 50); do scheduler_running && break; sleep 0.2; done
  scheduler_running || { echo "run-service: the CUPS scheduler did not start" >&2; exit 1; }
fi

if [ -z "$(lpstat -e 2>/dev/null)" ]; then
  PPD="$(lpinfo -m 2>/dev/null | awk '/CUPS-PDF_opt\.ppd/ {print $1; exit}')"
  [ -n "$PPD" ] || PPD="$(lpinfo -m 2>/dev/null | awk '/CUPS-PDF/ {print $1; exit}')"
  if [ -z "$PPD" ]; then
    echo "run-service: CUPS has no printer and no cups-pdf driver (printer-driver-cups-pdf)" >&2
    exit 1
  fi
  echo "run-service: CUPS has no printer; adding the PDF printer \"Tollivar-PDF\" (cups-pdf)"
  $SUDO lpadmin -p Tollivar-PDF -E -v cups-pdf:/ -m "$PPD"
  $SUDO lpadmin -d Tollivar-PDF
  echo "run-service: its output goes to ~/PDF of the printing user (cups-pdf's default)"
fi
echo "run-service: printers: $(lpstat -e | tr '\n' ' ')"

# --- the service ------------------------------------------------------------
RUNDIR="$(mktemp -d /tmp/tollivar-run.XXXXXX)"
LISTENER=""
cleanup() {
  [ -z "$LISTENER" ] || kill "$LISTENER" 2>/dev/null || true
  rm -rf "$RUNDIR"
}
trap cleanup EXIT

# systemd would read the notifications; show them instead when a tool to
# receive datagrams is at hand.
export NOTIFY_SOCKET="$RUNDIR/notify"
if command -v python3 >/dev/null 2>&1; then
  python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    for line in s.recv(4096).decode(errors="replace").splitlines():
        print("tollivar notified systemd: " + line, flush=True)
' "$NOTIFY_SOCKET" &
  LISTENER=$!
elif command -v socat >/dev/null 2>&1; then
  socat -u "UNIX-RECV:$NOTIFY_SOCKET" STDOUT &
  LISTENER=$!
else
  echo "run-service: (install python3 or socat to see the service's READY=1 and STOPPING=1)"
fi
if [ -n "$LISTENER" ]; then
  for _ in $(seq 50); do [ -S "$NOTIFY_SOCKET" ] && break; sleep 0.1; done
fi

cat <<EOF
run-service: starting the service on 127.0.0.1:$PORT (Ctrl-C stops it)
  client script: http://127.0.0.1:$PORT/Brenlow.js   (source: $ROOT/res/Brenlow.js)
  example page:  <script src="http://127.0.0.1:$PORT/Brenlow.js"></script><script>window.onload=function(){var p=getCPrinter();p.PRINT_INIT();p.ADD_PRINT_TEXT(10,10,120,20,"你好, Tollivar");p.PREVIEW();};</script>
EOF

# In the foreground, so that Ctrl-C reaches the service, which stops cleanly.
status=0
"$BUILD/tollivar" || status=$?
echo "run-service: the service ended with status $status"
exit "$status"
