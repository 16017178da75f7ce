#!/usr/bin/env bash
# Opt-in: builds the R package with AddressSanitizer and
# UndefinedBehaviorSanitizer (GCC) into a library of its own and runs the R
# test suite under them:
#   bash tools/sanitize-r.sh [FILTER]   (FILTER: a test file name pattern)
# R itself is not instrumented, so the sanitizer runtime is preloaded and
# leak detection is off (R keeps its memory to the end of the process).
# Any sanitizer report ends the run with an error; the log is in the work
# directory it names.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
filter="${1:-}"
work="${SANITIZE_WORK:-$(mktemp -d)}"
mkdir -p "$work/lib"

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cat > "$work/Makevars" <<MAKEVARS
CXXFLAGS = -g -O1 $flags
CXX17FLAGS = -g -O1 $flags
CFLAGS = -g -O1 $flags
LDFLAGS = $flags
MAKEVARS

echo "== building the package with the sanitizers into $work/lib"
rm -f "$root"/src/*.o "$root"/src/*/*.o "$root"/src/*.so
R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS="-j${SANITIZE_JOBS:-4}" \
  R CMD INSTALL --no-test-load --preclean -l "$work/lib" "$root" > "$work/install.log" 2>&1 \
  || { tail -n 40 "$work/install.log"; exit 1; }
rm -f "$root"/src/*.o "$root"/src/*/*.o "$root"/src/*.so

asan_runtime="$(gcc -print-file-name=libasan.so)"
ubsan_runtime="$(gcc -print-file-name=libubsan.so)"
export LD_PRELOAD="$asan_runtime:$ubsan_runtime"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:halt_on_error=1:log_path=$work/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/ubsan"
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-8}"

echo "== R tests under the sanitizers${filter:+ (files matching '$filter')}"
status=0
(cd "$root/tests/testthat" && Rscript -e "
  library(testthat)
  library(Nivostra)
  filter <- '$filter'
  res <- test_dir('.', package = 'Nivostra', load_package = 'installed',
                  filter = if (nzchar(filter)) filter else NULL,
                  reporter = 'summary', stop_on_failure = FALSE)
  df <- as.data.frame(res)
  cat(sprintf('tests: %d, failed: %d, skipped: %d\n', sum(df\$nb), sum(df\$failed),
              sum(df\$skipped)))
  if (any(df\$failed > 0) || any(df\$error)) quit(status = 1)
") 2>&1 | tee "$work/tests.log" || status=$?

reports=$(ls "$work"/asan.* "$work"/ubsan.* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "Sanitizer reports:" >&2
  for r in $reports; do head -n 40 "$r" >&2; done
  exit 1
fi
[ "$status" -eq 0 ] || { echo "R tests failed under the sanitizers; see $work" >&2; exit 1; }
echo "R tests passed under AddressSanitizer and UndefinedBehaviorSanitizer, with no reports."
