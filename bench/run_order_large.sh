#!/usr/bin/env bash
# Builds the ordering benchmark and times the ordering of the 1e6-animal and
# crossed models (three times each), with the machine's load beside them.
# The pinned orders: animal bc7a6e76c6f848f2 (LX 10574891), crossed
# b40a89d11d9ff45d (LX 7386919).
#   bash bench/run_order_large.sh [dir]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-$(mktemp -d)}
mkdir -p "$out"
[ -f "$out/animal/dims" ] || Rscript bench/order_large.R animal "$out/animal"
[ -f "$out/crossed/dims" ] || Rscript bench/order_large.R crossed "$out/crossed"
[ -x "$out/order_large" ] || g++ -std=c++17 -O2 -Isrc -Isrc/engine -Itests/engine/support \
  bench/order_large.cpp src/engine/*/*.cpp tests/engine/support/*.cpp -o "$out/order_large"
for m in animal crossed; do
  "$out/order_large" $m "$out/$m" 3
  echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
done
