#!/usr/bin/env bash
# The fault-injecting HTTP server (fault_server.py) on 127.0.0.1.
#   fault.sh start STATE_DIR SERVE_DIR PORT   prints the base URL
#   fault.sh stop STATE_DIR
set -euo pipefail
action="$1"; state="$2"
here="$(cd "$(dirname "$0")" && pwd)"
case "$action" in
  start)
    serve="$3"; port="$4"
    py="$(command -v python3 || true)"
    [ -n "$py" ] || { echo "python3 is not installed" >&2; exit 1; }
    mkdir -p "$state/fault"
    rm -f "$state/fault/pid"
    "$py" "$here/fault_server.py" "$serve" "$port" "$state/fault/pid" \
      > "$state/fault/log" 2>&1 < /dev/null &
    for _ in $(seq 100); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then echo "http://127.0.0.1:$port"; exit 0; fi
      sleep 0.1
    done
    cat "$state/fault/log" >&2
    echo "the fault server did not start" >&2
    exit 1
    ;;
  stop)
    [ -s "$state/fault/pid" ] && kill "$(cat "$state/fault/pid")" 2>/dev/null || true
    ;;
esac
