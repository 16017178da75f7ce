#!/bin/bash
# Instructions that bam_mapq and bam_count take at one thread, inside their
# engines only, for several builds of the package: valgrind's callgrind
# counts are repeatable where wall times on a shared machine are not.
#
#   bash bench/callgrind_drivers.sh BAM LIB [LIB ...]
#
# BAM is best small (300,000 records take about two minutes per build and
# driver under valgrind), e.g. the first records of bench.bam:
#   samtools view -h bench/data/bench.bam | head -n 300100 | samtools view -b -o first.bam
# Each LIB is an R library holding a build of Nivostra. The runs go side by
# side, one process per build and driver; the table gives each count and
# its ratio to the first LIB's.
set -euo pipefail
if [ $# -lt 2 ]; then
  echo "usage: bash bench/callgrind_drivers.sh BAM LIB [LIB ...]" >&2
  exit 2
fi
bam=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# driver name, R call, engine function that collection is limited to
drivers=("mapq|bam_mapq|mapq_distribution*" "count|bam_count|count_reads*")

i=0
for lib in "$@"; do
  for d in "${drivers[@]}"; do
    IFS='|' read -r name call engine <<<"$d"
    printf 'library(Nivostra)\ninvisible(%s(Sys.getenv("BENCH_BAM"), threads = 1))\n' "$call" \
      >"$work/$name.R"
    BENCH_BAM=$bam R_LIBS=$lib OMP_NUM_THREADS=1 R --vanilla -d \
      "valgrind --tool=callgrind --toggle-collect=$engine --callgrind-out-file=$work/$i.$name.out" \
      -f "$work/$name.R" >"$work/$i.$name.log" 2>&1 &
  done
  i=$((i + 1))
done
wait

printf '%-8s %-40s %16s %8s\n' driver library instructions ratio
for d in "${drivers[@]}"; do
  IFS='|' read -r name _ _ <<<"$d"
  first=""
  i=0
  for lib in "$@"; do
    n=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/$i.$name.log")
    [ -z "$first" ] && first=$n
    printf '%-8s %-40s %16s %8s\n' "$name" "$lib" "$n" "$(awk -v a="$n" -v b="$first" 'BEGIN { printf "%.4f", a / b }')"
    i=$((i + 1))
  done
done
