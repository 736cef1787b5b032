#!/usr/bin/env bash
# Builds and runs the large absorption benchmark and its peer figures.
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-$(mktemp -d)}
mkdir -p "$out"
Rscript bench/absorb_large.R "$out"
g++ -std=c++17 -O2 -Isrc -Isrc/engine -Itests/engine/support \
  bench/absorb_large.cpp src/engine/*/*.cpp tests/engine/support/*.cpp -o "$out/absorb_large"
"$out/absorb_large" "$out"
