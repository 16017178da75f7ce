#!/usr/bin/env bash
# The reader's pass (bench/reader_pass.cpp) at several per-thread quanta and
# read-slice counts, taking turns, warm or cold (the file dropped from the
# page cache before each run with bench/drop_cache.c). Prints one line per
# run: quantum_kib slices T wall cpu peak_kb records; pipe it to
# `sort | awk` or read it into R for medians.
#
#   bench/reader_sizes.sh FILE "512 2048 8192" "1 4" "1 8" REPS [cold]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
file="$1"; quanta="$2"; slices="$3"; threads="$4"; reps="$5"; mode="${6:-warm}"
mkdir -p "$here/data"
g++ -O2 -fopenmp -I "$root/src" "$here/reader_pass.cpp" "$root"/src/call/*.cpp "$root"/src/reader/*/*.cpp \
  "$root"/src/index/crai_index.cpp -lhts -lcurl -ldeflate -lz \
  -o "$here/data/reader_pass"
gcc -O2 -o "$here/data/drop_cache" "$here/drop_cache.c"
[ "$mode" = cold ] || cat "$file" > /dev/null
for rep in $(seq "$reps"); do
  for t in $threads; do
    for q in $quanta; do
      for s in $slices; do
        [ "$mode" = cold ] && "$here/data/drop_cache" "$file"
        echo "$q $s $t $(OMP_NUM_THREADS=$t "$here/data/reader_pass" "$file" "$t" "$q" "$s")"
      done
    done
    if [ "$mode" = cold ]; then
      "$here/data/drop_cache" "$file"
      /usr/bin/time -f "cat 0 $t %e %U %S" sh -c "cat '$file' > /dev/null" 2>&1
    fi
  done
done
