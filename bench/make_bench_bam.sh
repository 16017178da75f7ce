#!/usr/bin/env bash
# Makes the coordinate-sorted benchmark BAM (and its index) from simulated
# paired reads, unless it already exists, and prints its path.
#
#   bench/make_bench_bam.sh            -> bench/data/bench.bam     (5 million records)
#   bench/make_bench_bam.sh 2000000    -> bench/data/bench_2m.bam
#
# Several benchmarks may ask for the same file at once: a lock makes the
# others wait, and the file appears under its name only when complete.
set -euo pipefail

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
data_dir="$bench_dir/data"
records=${1:-5000000}
threads=${BENCH_MAKE_THREADS:-8}

if ! [[ "$records" =~ ^[0-9]+$ ]] || [ "$records" -lt 1 ]; then
  echo "usage: $0 [records]" >&2
  exit 2
fi

if [ "$records" -eq 5000000 ]; then
  name=bench.bam
elif [ $((records % 1000000)) -eq 0 ]; then
  name="bench_$((records / 1000000))m.bam"
else
  name="bench_${records}.bam"
fi
bam="$data_dir/$name"

mkdir -p "$data_dir"
exec 9>"$data_dir/.make_bench_bam.lock"
flock 9

if [ ! -s "$bam" ] || [ ! -s "$bam.bai" ]; then
  command -v samtools >/dev/null || { echo "samtools is required" >&2; exit 1; }
  simulator="$data_dir/simulate_sam"
  if [ ! -x "$simulator" ] || [ "$bench_dir/simulate_sam.cpp" -nt "$simulator" ]; then
    g++ -O2 -o "$simulator.tmp" "$bench_dir/simulate_sam.cpp"
    mv "$simulator.tmp" "$simulator"
  fi
  work=$(mktemp -d "$data_dir/.make.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  echo "making $bam ($records records)..." >&2
  "$simulator" "$records" |
    samtools view -@"$threads" -u - |
    samtools sort -@"$threads" -m 1G -T "$work/sort" -o "$work/$name" -
  samtools index -@"$threads" "$work/$name"
  mv "$work/$name.bai" "$bam.bai.tmp"
  mv "$work/$name" "$bam"
  mv "$bam.bai.tmp" "$bam.bai"
fi

echo "$bam"
