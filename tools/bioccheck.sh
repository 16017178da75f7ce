#!/usr/bin/env bash
# Runs the offline part of BiocCheck (Debian package r-bioc-bioccheck) on the
# package built from this tree, and fails on an ERROR or WARNING.
#
# Offline means: the checks that only the network can answer (whether the
# name is taken on CRAN or Bioconductor, the support-site subscription, the
# list of deprecated packages) are switched off; BiocManager reads its
# version map from tools/bioc-config.yaml (Bioconductor 3.16, the release
# Debian 12 ships) instead of bioconductor.org; and every download goes to a
# proxy that does not exist, so that nothing waits on the network (the list
# of available packages, for the single-colon check, is then empty).
#
# .Rbuildignore spells the folders it drops under tests/ as "test[s]/...":
# BiocCheck takes any line naming "tests" for the whole tests folder.
#
# Usage: bash tools/bioccheck.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="$(mktemp -d /tmp/nivostra-bioccheck.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export http_proxy=http://127.0.0.1:9 https_proxy=http://127.0.0.1:9 no_proxy=
export BIOCONDUCTOR_CONFIG_FILE="file://$root/tools/bioc-config.yaml"
(cd "$work" && R CMD build --no-build-vignettes "$root" > build.log 2>&1) \
  || { cat "$work/build.log"; exit 1; }
tarball="$(ls "$work"/Nivostra_*.tar.gz)"
Rscript -e '
  result <- BiocCheck::BiocCheck(
    commandArgs(TRUE)[[1]],
    `no-check-CRAN` = TRUE, `no-check-bioc-help` = TRUE, `no-check-deprecated` = TRUE)
  if (length(c(result$error, result$warning)) > 0L) quit(status = 1)
' "$tarball"
