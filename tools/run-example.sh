#!/usr/bin/env bash
# Installs what is missing, installs the package, and runs it on the small
# BAM file that the repository ships, printing what it computes.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"
MAKEFLAGS="-j$(nproc)" R CMD INSTALL --no-test-load "$root" > /tmp/nivostra-install.log 2>&1 \
  || { cat /tmp/nivostra-install.log; exit 1; }
Rscript "$root/tools/example.R"
