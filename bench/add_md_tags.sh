#!/usr/bin/env bash
# Adds an MD tag to every mapped record of a benchmark BAM that lacks one,
# so that reads of "every field plus NM and MD" have realistic work. The
# simulator keeps no reference sequence, so the MD strings are made up from
# the CIGAR's aligned length and NM (mismatches at spread positions, bases
# cycling through A, C, G, T): the shape and length of real MD strings.
#
#   bench/add_md_tags.sh in.bam out.bam
set -euo pipefail
in=$1
out=$2
threads=${BENCH_MAKE_THREADS:-4}
[ -s "$out" ] && { echo "$out"; exit 0; }
samtools view -h -@2 "$in" | awk -v OFS='\t' '
  /^@/ { print; next }
  {
    if (int($2 / 4) % 2 == 1 || $6 == "*") { print; next }
    aligned = 0; cigar = $6
    while (match(cigar, /^[0-9]+[MIDNSHP=X]/)) {
      op = substr(cigar, RLENGTH, 1); n = substr(cigar, 1, RLENGTH - 1) + 0
      if (op == "M" || op == "=" || op == "X") aligned += n
      cigar = substr(cigar, RLENGTH + 1)
    }
    nm = 0
    for (i = 12; i <= NF; i++) if (substr($i, 1, 5) == "NM:i:") nm = substr($i, 6) + 0
    if (nm > aligned) nm = aligned
    md = ""; left = aligned
    for (k = 0; k < nm; k++) {
      step = int(aligned / (nm + 1)); if (step < 1) step = 1
      if (step > left - 1) step = left - 1
      if (step < 0) break
      md = md step substr("ACGT", (k + NR) % 4 + 1, 1); left -= step + 1
    }
    md = md (left > 0 ? left : 0)
    print $0, "MD:Z:" md
  }' | samtools view -b -@"$threads" -o "$out.tmp" -
mv "$out.tmp" "$out"
echo "$out"
