#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, builds the
# package with its vignette, runs R CMD check (which runs the testthat suite
# and the examples, and builds the vignette again from the tarball), the C++
# unit tests (plain, the threaded reader and writer tests again and again,
# under AddressSanitizer and UndefinedBehaviorSanitizer, and under
# ThreadSanitizer) and a short fuzzing run of the reader and the bigWig read
# path (FUZZ_SECONDS per target, default 60; tools/fuzz.sh).
# Fails when anything fails, and when R CMD check reports an error or a
# warning.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"

work="$(mktemp -d)"
# The servers of the remote and scheduler tests, on 127.0.0.1, stopped on
# every exit (tools/test-servers.sh).
servers="$work/servers"
trap 'bash "$root/tools/test-servers.sh" stop "$servers"; rm -rf "$work"' EXIT
bash "$root/tools/test-servers.sh" start "$servers"
export NIVOSTRA_TEST_SERVERS="$servers/servers.env"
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

# A race shows only now and then: the tests of the threaded parts (the
# read-ahead, the reader's passes, the writer's compression) run many times
# over, each time in a process of its own.
echo "== Threaded C++ tests, ${THREAD_TEST_REPEATS:-20} times each"
ctest --test-dir "$work/cpp" --output-on-failure -j "$jobs" \
  -L '^(span_reader_test|reader_test|record_chain_test|bigwig_blocks_test|bigwig_export_test|mapped_reading_test|pass_ahead_test)$' \
  --repeat "until-fail:${THREAD_TEST_REPEATS:-20}" > "$work/cpp-repeat.log" 2>&1 \
  || { tail -n 200 "$work/cpp-repeat.log"; exit 1; }
tail -n 3 "$work/cpp-repeat.log"

echo "== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
cmake -S "$root/tests/cpp" -B "$work/cpp-sanitized" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="$sanitize -O1" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  > "$work/cmake-sanitized.log" || { cat "$work/cmake-sanitized.log"; exit 1; }
cmake --build "$work/cpp-sanitized" -j "$jobs" > "$work/cpp-sanitized-build.log" 2>&1 \
  || { cat "$work/cpp-sanitized-build.log"; exit 1; }
# Every error (leaks included) fails the test that made it, but for what
# htslib itself loses on a damaged CRAM file (tests/cpp/lsan.supp).
ASAN_OPTIONS="abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  LSAN_OPTIONS="suppressions=$root/tests/cpp/lsan.supp" \
  ctest --test-dir "$work/cpp-sanitized" --output-on-failure -j "$jobs"

echo "== C++ unit tests under ThreadSanitizer"
# clang with LLVM's OpenMP runtime, whose tool library (archer) tells TSan
# how OpenMP's barriers, locks and tasks order memory; GCC's libgomp would
# give false reports. The runtimes themselves are not instrumented, so their
# own accesses are left out (ignore_noninstrumented_modules). A child forked
# by the fork tests starts threads, which TSan allows only with
# die_after_fork=0. Any report fails the test that made it (exit code 66).
tsan="-fsanitize=thread -fno-omit-frame-pointer"
archer="$(dirname "$(readlink -f "$(command -v clang)")")/../lib/libarcher.so"
[ -f "$archer" ] || { echo "archer (libomp-14-dev) not found at $archer" >&2; exit 1; }
CC=clang CXX=clang++ cmake -S "$root/tests/cpp" -B "$work/cpp-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$tsan -O1" -DCMAKE_EXE_LINKER_FLAGS="$tsan" \
  > "$work/cmake-tsan.log" || { cat "$work/cmake-tsan.log"; exit 1; }
cmake --build "$work/cpp-tsan" -j "$jobs" > "$work/cpp-tsan-build.log" 2>&1 \
  || { cat "$work/cpp-tsan-build.log"; exit 1; }
OMP_TOOL_LIBRARIES="$archer" \
  TSAN_OPTIONS="exitcode=66 ignore_noninstrumented_modules=1 die_after_fork=0 suppressions=$root/tests/cpp/tsan.supp" \
  ctest --test-dir "$work/cpp-tsan" --output-on-failure -j "$jobs" --repeat until-fail:2

echo "== Fuzzing the reader and the bigWig read path (${FUZZ_SECONDS:-60} s per target)"
FUZZ_BUILD_JOBS="$jobs" bash "$root/tools/fuzz.sh" "${FUZZ_SECONDS:-60}"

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
