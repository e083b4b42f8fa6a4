#!/usr/bin/env bash
# Installs everything the project needs to build, test and demo on Debian 12 or 13, as root,
# without prompts. Safe to run again: only missing packages are installed, and the project's
# virtual environment is created once and topped up.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/.venv"

debian_packages=(
  build-essential pkg-config git ca-certificates openssl
  nlohmann-json3-dev libflatbuffers-dev flatbuffers-compiler
  libarmadillo-dev libopenblas-dev
  libssl-dev libpq-dev libhiredis-dev libcurl4-openssl-dev zlib1g-dev libsqlite3-dev
  libgtest-dev
  postgresql redis-server
)

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  # The packaged servers must not keep running as system services: the tests start their own.
  service postgresql stop >/dev/null 2>&1 || true
  service redis-server stop >/dev/null 2>&1 || true
fi

python=${PYTHON:-python3}
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating $venv"
  "$python" -m venv "$venv"
fi
stamp="$venv/.requirements.stamp"
if [ ! -f "$stamp" ] || [ "$root/requirements-dev.txt" -nt "$stamp" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$root/requirements-dev.txt"
  touch "$stamp"
fi
