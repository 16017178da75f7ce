#!/bin/bash
# Instructions that the drivers take at one thread, for several builds of
# the package: valgrind's callgrind counts are repeatable where wall times
# on a shared machine are not. bam_mapq and bam_count are counted inside
# their engines only; bam_coverage, bam_coverage_bigwig, bam_read and
# bam_galignments over the whole R call (the process's count less that of
# a process that only loads the packages), so that the interface and the R
# layer count too.
#
#   bash bench/callgrind_drivers.sh BAM LIB [LIB ...]
#   DRIVERS=coverage,bigwig bash bench/callgrind_drivers.sh BAM LIB [LIB ...]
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

# driver name, R call (on `bam`, writing `out`), engine function that
# collection is limited to ("-": the whole call)
all_drivers=("mapq|bam_mapq(bam, threads = 1)|mapq_distribution*"
             "count|bam_count(bam, threads = 1)|count_reads*"
             "coverage|bam_coverage(bam, threads = 1)|-"
             "bigwig|bam_coverage_bigwig(bam, out, threads = 1, overwrite = TRUE)|-"
             "read|bam_read(bam, fields = c('flag', 'rname', 'pos', 'mapq', 'cigar'), tags = 'NM', threads = 1)|-"
             "galignments|bam_galignments(bam, threads = 1)|-")
wanted=",${DRIVERS:-mapq,count},"
drivers=()
for d in "${all_drivers[@]}"; do
  [[ $wanted == *",${d%%|*},"* ]] && drivers+=("$d")
done
drivers+=("load|NULL|-")  # what the whole-call counts are taken from

preamble='suppressPackageStartupMessages({library(Nivostra); library(S4Vectors); library(IRanges)})'
i=0
for lib in "$@"; do
  for d in "${drivers[@]}"; do
    IFS='|' read -r name call engine <<<"$d"
    printf '%s\nbam <- Sys.getenv("BENCH_BAM"); out <- tempfile(fileext = ".bw")\ninvisible(%s)\n' \
      "$preamble" "$call" >"$work/$name.R"
    toggle=""
    [ "$engine" != "-" ] && toggle="--toggle-collect=$engine"
    BENCH_BAM=$bam R_LIBS=$lib OMP_NUM_THREADS=1 R --vanilla -d \
      "valgrind --tool=callgrind $toggle --callgrind-out-file=$work/$i.$name.out" \
      -f "$work/$name.R" >"$work/$i.$name.log" 2>&1 &
  done
  i=$((i + 1))
done
wait
unset 'drivers[${#drivers[@]}-1]'

printf '%-8s %-40s %16s %8s\n' driver library instructions ratio
for d in "${drivers[@]}"; do
  IFS='|' read -r name _ engine <<<"$d"
  first=""
  i=0
  for lib in "$@"; do
    n=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/$i.$name.log")
    if [ "$engine" = "-" ]; then
      n=$((n - $(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$work/$i.load.log")))
    fi
    [ -z "$first" ] && first=$n
    printf '%-8s %-40s %16s %8s\n' "$name" "$lib" "$n" "$(awk -v a="$n" -v b="$first" 'BEGIN { printf "%.4f", a / b }')"
    i=$((i + 1))
  done
done
