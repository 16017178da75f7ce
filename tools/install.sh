#!/usr/bin/env bash
# Installs the package with its vignette, compiling the C++ sources once, on
# every core (MAKEFLAGS, unless already set).
#
# R CMD build compiles the package to build the vignette and R CMD INSTALL of
# its tarball compiles it again. Here a copy of the tree is installed, the
# vignette is rendered with that installation, and the copy is installed once
# more with the vignette in inst/doc: its object files are still there, so
# the second install only links.
#
# Usage: bash tools/install.sh [LIBRARY]   (default: R's first library)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/tools/install-deps.sh"
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc)}"
work="$(mktemp -d /tmp/nivostra-install.XXXXXX)"
trap 'rm -rf "$work"' EXIT
lib_args=()
if [ -n "${1:-}" ]; then
  mkdir -p "$1"
  lib_args=(-l "$1")
  export R_LIBS="$1${R_LIBS:+:$R_LIBS}"
fi

mkdir "$work/Nivostra"
tar -C "$root" --exclude=.git --exclude=bench --exclude='*.o' --exclude='*.so' -cf - . \
  | tar -C "$work/Nivostra" -xf -
R CMD INSTALL "${lib_args[@]}" "$work/Nivostra"
Rscript -e 'rmarkdown::render(commandArgs(TRUE)[1], output_dir = commandArgs(TRUE)[2],
                              quiet = TRUE)' \
  "$work/Nivostra/vignettes/Nivostra.Rmd" "$work/Nivostra/inst/doc"
cp "$work/Nivostra/vignettes/Nivostra.Rmd" "$work/Nivostra/inst/doc/"
R CMD INSTALL "${lib_args[@]}" "$work/Nivostra"
