#!/usr/bin/env bash
# Runs every test: the C++ suite (release build, then once more under AddressSanitizer and
# UndefinedBehaviorSanitizer), a few seconds of every fuzz target (ZV_FUZZ_SECONDS, default 5),
# mypy --strict over the examples, the Python suite and the framework adapters of integrations/,
# against PostgreSQL and Redis servers started here on loopback and stopped on exit whatever
# happens; then the wheel of build/dist in a clean environment.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
export ZV_SERVERS_ENV="$root/build/test-servers.env"

trap 'bash scripts/test_servers.sh stop' EXIT
bash scripts/test_servers.sh start
# shellcheck disable=SC1090
source "$ZV_SERVERS_ENV"

echo "== Layering"
python3 scripts/check_layers.py

jobs=$(nproc)
echo "== C++ tests (release)"
ctest --test-dir build/release --output-on-failure -j "$jobs"
echo "== C++ tests (address and undefined-behaviour sanitizers)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs"
fuzz_seconds=${ZV_FUZZ_SECONDS:-5}
echo "== Fuzzing (each target ${fuzz_seconds} s, $jobs at a time)"
bash scripts/fuzz.sh "$fuzz_seconds" "$jobs"
echo "== Type check of the examples against the installed stubs"
.venv/bin/python -m mypy --strict --no-incremental examples
echo "== Python tests"
.venv/bin/python -m pytest -q tests
for adapter in integrations/langchain integrations/llama_index; do
  echo "== Framework adapter: $adapter"
  (cd "$adapter" && "$root/.venv/bin/python" -m pytest -q)
done
echo "== The wheel in a clean environment"
bash scripts/test_wheel.sh build/dist
