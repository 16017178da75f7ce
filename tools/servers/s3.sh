#!/usr/bin/env bash
# An S3-compatible server (npm s3rver 3.7) on 127.0.0.1, with s3rver's fixed
# test key (S3RVER / S3RVER) and one bucket. It is installed by
# tools/install-deps.sh under $NIVOSTRA_TOOLS (default /opt/nivostra-tools).
#   s3.sh start STATE_DIR PORT BUCKET   prints host:port
#   s3.sh stop STATE_DIR
set -euo pipefail
action="$1"; state="$2"
tools="${NIVOSTRA_TOOLS:-/opt/nivostra-tools}"
bin="$tools/s3rver/node_modules/.bin/s3rver"
case "$action" in
  start)
    port="$3"; bucket="$4"
    command -v node > /dev/null || { echo "node is not installed (Debian nodejs)" >&2; exit 1; }
    [ -x "$bin" ] || { echo "s3rver is not installed at $bin (tools/install-deps.sh)" >&2; exit 1; }
    mkdir -p "$state/s3/data"
    # setsid: its own process group, so that stop ends node and nothing else.
    setsid "$bin" --address 127.0.0.1 --port "$port" --directory "$state/s3/data" \
      --configure-bucket "$bucket" --silent > "$state/s3/log" 2>&1 < /dev/null &
    echo $! > "$state/s3/pid"
    for _ in $(seq 100); do
      if curl -s -o /dev/null "http://127.0.0.1:$port/"; then echo "127.0.0.1:$port"; exit 0; fi
      kill -0 "$(cat "$state/s3/pid")" 2>/dev/null || break
      sleep 0.1
    done
    cat "$state/s3/log" >&2
    echo "s3rver did not start" >&2
    exit 1
    ;;
  stop)
    if [ -s "$state/s3/pid" ]; then
      pid="$(cat "$state/s3/pid")"
      kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    fi
    ;;
esac
