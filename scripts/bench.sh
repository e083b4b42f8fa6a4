#!/usr/bin/env bash
# Builds and runs every benchmark in bench/: the C++ ones (bench/*.cc) and the Python ones
# (bench/*.py, with their bench-only dependencies from requirements-bench.txt). Each prints its
# figures as ratios against a reference measured in the same run; none fails the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PATH="$root/.venv/bin:$PATH"
.venv/bin/python -m pip install -q -r requirements-bench.txt
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZV_BUILD_MODULE=OFF -DZV_BUILD_BENCH=ON >/dev/null
cmake --build build/bench
for exe in build/bench/*_bench; do
  [ -x "$exe" ] || continue
  echo "== $(basename "$exe")"
  "$exe"
done
for script in bench/*.py; do
  [ -f "$script" ] || continue
  echo "== $(basename "$script")"
  .venv/bin/python "$script"
done
