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
      r-bioc-bioccheck)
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
