#!/usr/bin/env bash
# The long stress run (tests/stress_driver.py) on each store; the PostgreSQL run starts a server
# of its own, which it restarts along the way. Usage: scripts/stress.sh SECONDS [SEED] [STORES]
# (SECONDS per store; SEED random when empty; STORES a space-separated subset of
# "memory sqlite postgres"). Exits non-zero, naming the seed, when a promise was broken.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${1:-600}
seed=${2:-}
stores=${3:-memory sqlite postgres}

ZV_TEST_PG_BIN=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
export ZV_TEST_PG_BIN

args=(--seconds "$seconds")
[ -n "$seed" ] && args+=(--seed "$seed")
for store in $stores; do args+=(--store "$store"); done
.venv/bin/python tests/stress_driver.py "${args[@]}"
