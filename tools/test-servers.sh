#!/usr/bin/env bash
# Starts or stops the servers the remote and scheduler tests use, all on
# 127.0.0.1: nginx (http with ranges), the fault-injecting HTTP server, an
# S3-compatible server (s3rver) and a one-node Slurm. Each one that starts
# is named in STATE_DIR/servers.env, which the tests read
# (NIVOSTRA_TEST_SERVERS=STATE_DIR/servers.env); each one that cannot start
# is named there with the reason, and its tests skip with that reason.
#   test-servers.sh start STATE_DIR [BASE_PORT]   (files served from STATE_DIR/www)
#   test-servers.sh stop STATE_DIR
set -uo pipefail
action="$1"; state="$(mkdir -p "$2" && cd "$2" && pwd)"
base="${3:-${NIVOSTRA_TEST_PORT:-18480}}"
here="$(cd "$(dirname "$0")" && pwd)/servers"
env_file="$state/servers.env"
case "$action" in
  start)
    mkdir -p "$state/www"
    : > "$env_file"
    add() { printf '%s=%q\n' "$1" "$2" >> "$env_file"; }
    add NIVOSTRA_TEST_WWW "$state/www"
    start_one() {  # variable, script, arguments...
      local var="$1" script="$2" out; shift 2
      if out="$(bash "$here/$script" start "$state" "$@" 2> "$state/$script.err")"; then
        add "$var" "$out"
      else
        add "${var}_SKIP" "$(tail -n 1 "$state/$script.err")"
      fi
    }
    start_one NIVOSTRA_TEST_HTTP nginx.sh "$state/www" "$base"
    start_one NIVOSTRA_TEST_FAULT fault.sh "$state/www" "$((base + 1))"
    start_one NIVOSTRA_TEST_S3 s3.sh "$((base + 2))" nivostra
    start_one NIVOSTRA_TEST_SLURM slurm.sh "$((base + 3))"
    cat "$env_file"
    ;;
  stop)
    for s in slurm.sh s3.sh fault.sh nginx.sh; do bash "$here/$s" stop "$state" || true; done
    ;;
esac
