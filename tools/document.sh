#!/usr/bin/env bash
# Regenerates man/ and NAMESPACE from the roxygen comments in R/.
cd "$(dirname "$0")/.." && Rscript -e "roxygen2::roxygenise(load_code = roxygen2::load_source)"
