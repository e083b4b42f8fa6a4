#!/usr/bin/env bash
# Builds and runs every benchmark in bench/: the C++ ones (bench/*.cc) and the Python ones
# (bench/*.py, with their bench-only dependencies from requirements-bench.txt), against PostgreSQL
# and Redis servers started on loopback for the run. Each prints its figures as ratios against a
# reference measured in the same run; none fails the build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export PATH="$root/.venv/bin:$PATH"
# Benchmarks that need a database find it as the tests do; the servers stop on exit.
export ZV_SERVERS_ENV="$root/build/bench-servers.env"
trap 'bash scripts/test_servers.sh stop' EXIT
bash scripts/test_servers.sh start
# shellcheck disable=SC1090
source "$ZV_SERVERS_ENV"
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
