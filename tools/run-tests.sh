#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, builds the
# package with its vignette, runs R CMD check (which runs the testthat suite
# and the examples, and builds the vignette again from the tarball) and the
# C++ unit tests. Fails when anything fails, and when R CMD check
# reports an error or a warning.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
jobs="$(nproc)"
# Several threads must really run for the thread-independence tests.
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-8}"
export MAKEFLAGS="-j$jobs"

echo "== C++ unit tests"
cmake -S "$root/tests/cpp" -B "$work/cpp" -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$work/cmake.log" \
  || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/cpp" -j "$jobs" > "$work/cpp-build.log" 2>&1 \
  || { cat "$work/cpp-build.log"; exit 1; }
ctest --test-dir "$work/cpp" --output-on-failure -j "$jobs"

echo "== R CMD build (with the vignette)"
(cd "$work" && R CMD build "$root" > build.log 2>&1) \
  || { cat "$work/build.log"; exit 1; }
tarball="$(ls "$work"/Nivostra_*.tar.gz)"

echo "== R CMD check"
export _R_CHECK_FORCE_SUGGESTS_=true
(cd "$work" && R CMD check --no-manual "$tarball") | tee "$work/check.log" || true
if [ -d "$work/Nivostra.Rcheck/tests" ]; then
  tail -n 40 "$work"/Nivostra.Rcheck/tests/testthat.Rout* 2>/dev/null || true
fi
status_line="$(grep -E '^Status:' "$work/check.log" || true)"
if [ -z "$status_line" ] || grep -qE 'ERROR|WARNING' <<<"$status_line"; then
  echo "R CMD check did not pass cleanly: ${status_line:-no status}" >&2
  exit 1
fi
echo "All tests passed."
