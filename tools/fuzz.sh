#!/usr/bin/env bash
# Fuzzes the BAM reader and the bigWig read path with libFuzzer, under
# AddressSanitizer and UndefinedBehaviorSanitizer:
#   bash tools/fuzz.sh [SECONDS]   (per target; default 60)
# Builds the targets with clang (tests/fuzz), writes the starting corpora,
# replays the saved regression inputs (tests/fuzz/regressions/<target>/),
# then fuzzes each target for SECONDS and prints executions, time and
# findings. Fails when any input crashes, leaks, times out or trips a
# sanitizer; the input is then left in the findings directory it names.
# FUZZ_WORK keeps the build, corpora and findings in that directory (a
# temporary one otherwise, removed at the end when nothing was found).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
jobs="${FUZZ_BUILD_JOBS:-4}"

work="${FUZZ_WORK:-$(mktemp -d)}"
keep_work="${FUZZ_WORK:+yes}"
mkdir -p "$work"

echo "== fuzz targets: building with clang in $work/build"
CXX=clang++ cmake -S "$root/tests/fuzz" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  > "$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/build" -j "$jobs" > "$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }

mkdir -p "$work/corpus/reader" "$work/corpus/bigwig" "$work/findings"
"$work/build/make_seeds" "$work/corpus/reader" "$work/corpus/bigwig"

# libOMP's idle threads spin for 200 ms after each parallel region; with a
# new reader per input that spinning is most of the run.
export KMP_BLOCKTIME=0
export OMP_NUM_THREADS="${OMP_NUM_THREADS:-4}"
# libFuzzer's default limit on one allocation (the RSS limit) holds: no
# byte of a damaged file may make the reader allocate more than that.
limits=(-rss_limit_mb=2048 -timeout=20 -max_len=65536)

found=0
for target in reader_fuzz bigwig_read_fuzz; do
  name="${target%_fuzz}"
  name="${name%_read}"
  regressions="$root/tests/fuzz/regressions/$name"
  if compgen -G "$regressions/*" > /dev/null; then
    if ! "$work/build/$target" "${limits[@]}" "$regressions"/* > "$work/$target-regressions.log" 2>&1; then
      echo "$target: a regression input fails again:"
      tail -n 30 "$work/$target-regressions.log"
      found=1
      continue
    fi
    echo "$target: $(ls "$regressions" | wc -l) regression inputs pass"
  fi
  log="$work/$target.log"
  start=$(date +%s)
  status=0
  "$work/build/$target" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/findings/$target-" "$work/corpus/$name" > "$log" 2>&1 || status=$?
  elapsed=$(( $(date +%s) - start ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  corpus=$(ls "$work/corpus/$name" | wc -l)
  if [ "$status" -ne 0 ]; then
    found=1
    echo "$target: FINDING after ${runs:-?} executions in ${elapsed} s:"
    grep -E "ERROR|SUMMARY|#[0-9]+ " "$log" | head -n 25
    ls "$work/findings" | sed 's/^/  saved: /'
  else
    echo "$target: ${runs:-?} executions in ${elapsed} s, corpus of $corpus inputs, no findings"
  fi
done

if [ "$found" -ne 0 ]; then
  echo "Fuzzing found faults; build, logs and inputs are in $work" >&2
  exit 1
fi
[ -n "$keep_work" ] || rm -rf "$work"
