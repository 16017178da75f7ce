#!/usr/bin/env bash
# Installs the Debian packages Nivostra needs to build, test and benchmark.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
pkgs=(r-base-dev r-cran-rcpp r-bioc-iranges r-bioc-xvector r-bioc-s4vectors
      r-bioc-biostrings r-bioc-genomeinfodb zlib1g-dev libdeflate-dev libhts-dev pkg-config r-cran-testthat
      samtools mosdepth bedtools r-bioc-rsamtools r-bioc-genomicalignments
      r-bioc-rtracklayer subread googletest cmake g++ make
      r-bioc-genomicranges r-bioc-biocparallel r-cran-batchtools
      r-bioc-summarizedexperiment r-cran-cli r-cran-knitr r-cran-rmarkdown
      pandoc clang libclang-rt-14-dev libomp-14-dev r-cran-roxygen2 r-cran-ggplot2
      r-bioc-bioccheck nginx-light slurm-wlm munge python3 curl)
# node and npm for the S3 test server; skipped when a node is already there
# (a NodeSource node ships its own npm, which Debian's npm would conflict with).
command -v npm > /dev/null || pkgs+=(nodejs npm)
# libcurl's headers for reading remote BAM files: either flavour does, and
# r-base-dev may have brought the GnuTLS one already.
dpkg-query -W -f='${Status}' libcurl4-gnutls-dev 2>/dev/null | grep -q "install ok installed" ||
  pkgs+=(libcurl4-openssl-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The S3-compatible test server (npm s3rver 3.7, a fixed version), installed
# once outside the repository; tools/servers/s3.sh starts it.
tools="${NIVOSTRA_TOOLS:-/opt/nivostra-tools}"
if [ ! -x "$tools/s3rver/node_modules/.bin/s3rver" ]; then
  mkdir -p "$tools/s3rver"
  (cd "$tools/s3rver" && npm install --no-audit --no-fund --silent s3rver@3.7.1) ||
    echo "install-deps: s3rver could not be installed; the S3 tests will skip" >&2
fi
