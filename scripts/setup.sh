#!/usr/bin/env bash
# Installs what the project needs on Debian 12 or 13, as root, without prompts. Two parts:
#   setup.sh         what `make demo` needs: a compiler, the -dev packages of the libraries the
#                    module links, and the build tools in .venv (a few minutes on a fresh machine);
#   setup.sh --full  also what `make test` needs: GoogleTest, the PostgreSQL and Redis servers,
#                    clang and its sanitizer runtimes, the test and typing tools, the embedding
#                    packages (torch), the framework packages of integrations/ and the wheel tools.
# Safe to run again: only missing packages are installed, and the project's virtual environment is
# created once and topped up.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
venv="$root/.venv"
full=false
case "${1:-}" in
  "") ;;
  --full) full=true ;;
  *) echo "usage: $0 [--full]" >&2; exit 2 ;;
esac

debian_packages=(
  build-essential pkg-config ca-certificates openssl python3-dev python3-venv
  nlohmann-json3-dev libflatbuffers-dev flatbuffers-compiler
  libarmadillo-dev libopenblas-dev
  libssl-dev libpq-dev libhiredis-dev libcurl4-openssl-dev zlib1g-dev libsqlite3-dev
)
if $full; then
  debian_packages+=(git libgtest-dev postgresql redis-server clang ccache)
fi

# Output is captured before it is matched: under pipefail, `grep -q` leaving a pipe early kills
# the writer with SIGPIPE and turns a match into a failure, depending on timing.
has_candidate() {
  local policy
  policy=$(apt-cache policy "$1" 2>/dev/null || true)
  [[ "$policy" =~ Candidate:\ [^\(] ]]
}
installed() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)
  [ "$status" = "install ok installed" ]
}

missing=()
for pkg in "${debian_packages[@]}"; do
  if ! installed "$pkg"; then
    missing+=("$pkg")
  fi
done
apt_updated=false
apt_install() {
  echo "setup: installing Debian packages: $*"
  export DEBIAN_FRONTEND=noninteractive
  if ! $apt_updated; then
    apt-get update -q
    apt_updated=true
  fi
  apt-get install -y -q --no-install-recommends "$@"
}
if [ "${#missing[@]}" -gt 0 ]; then
  apt_install "${missing[@]}"
  # The packaged servers must not keep running as system services: the tests start their own.
  service postgresql stop >/dev/null 2>&1 || true
  service redis-server stop >/dev/null 2>&1 || true
fi

python=${PYTHON:-python3}
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating $venv"
  "$python" -m venv "$venv"
fi
# Installs a requirements file once, and again whenever it changes.
pip_requirements() {
  local file="$root/$1" stamp="$venv/.$1.stamp"
  if [ ! -f "$stamp" ] || [ "$file" -nt "$stamp" ]; then
    "$venv/bin/python" -m pip install -q -r "$file"
    touch "$stamp"
  fi
}
if [ ! -f "$venv/.pip-upgraded.stamp" ]; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  touch "$venv/.pip-upgraded.stamp"
fi
pip_requirements requirements-build.txt
if ! $full; then
  exit 0
fi
pip_requirements requirements-dev.txt

# The text-embedding packages. torch goes first and pinned: that release's CPU build lies on these
# machines' disks, while an unpinned torch pulls a GPU build of several GB. The pin is repeated
# with the rest so that the resolver can never move it.
torch_pin="torch==2.13.0"
embed_stamp="$venv/.embeddings.stamp"
if [ ! -f "$embed_stamp" ] || [ "$root/requirements-embeddings.txt" -nt "$embed_stamp" ] \
    || [ "$(cat "$embed_stamp")" != "$torch_pin" ]; then
  "$venv/bin/python" -m pip install -q "$torch_pin"
  "$venv/bin/python" -m pip install -q -r "$root/requirements-embeddings.txt" "$torch_pin"
  echo "$torch_pin" >"$embed_stamp"
fi

# The fuzz targets need clang's sanitizer and libFuzzer runtimes and its OpenMP runtime. Their
# package names carry clang's major version and differ between releases (libclang-rt-14-dev on
# Debian 12, libclang-rt-19-dev on Debian 13; older releases kept the runtimes in
# libclang-common-N-dev), and `clang` does not always bring them in. So the script asks the
# compiler what it can build and run, and only when it cannot, installs for each missing runtime
# the first package apt offers, preferring the one made for the installed clang's version.
fuzz_probe_log=$(mktemp)
trap 'rm -f "$fuzz_probe_log"' EXIT
fuzz_toolchain_works() {
  local probe ok=1
  probe=$(mktemp -d)
  printf '%s\n' '#include <omp.h>' '#include <cstddef>' '#include <cstdint>' \
    'extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) {' \
    '  return omp_get_max_threads() > 0 ? 0 : 1;' '}' >"$probe/probe.cc"
  # Built and run once: a runtime that links but cannot be loaded fails here too.
  if clang++ -fsanitize=fuzzer,address,undefined -fopenmp "$probe/probe.cc" -o "$probe/probe" \
      >"$fuzz_probe_log" 2>&1 && "$probe/probe" -runs=1 >>"$fuzz_probe_log" 2>&1; then
    ok=0
  fi
  rm -rf "$probe"
  return $ok
}
# Of packages that may provide the same runtime (in order of preference), the first that is
# installed or that apt offers. A less preferred package being installed proves nothing:
# libclang-common-N-dev comes with clang everywhere but holds the runtimes only on older releases.
provide_one_of() {
  local pkg
  for pkg in "$@"; do
    if installed "$pkg"; then return 0; fi
    if has_candidate "$pkg"; then
      apt_install "$pkg"
      return 0
    fi
  done
  echo "setup: apt offers none of: $*" >&2
  return 1
}
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
if [ -z "$clang_major" ]; then
  echo "setup: cannot tell the version of the installed clang" >&2
  exit 1
fi
fuzz_stamp="$venv/.fuzz-toolchain-$clang_major.stamp"
if [ ! -f "$fuzz_stamp" ]; then
  if ! fuzz_toolchain_works; then
    if ! $apt_updated; then
      apt-get update -q
      apt_updated=true
    fi
    provide_one_of "libclang-rt-$clang_major-dev" "libclang-common-$clang_major-dev" \
      libclang-rt-dev || true
    provide_one_of "libomp-$clang_major-dev" libomp-dev || true
  fi
  if ! fuzz_toolchain_works; then
    echo "setup: clang $clang_major cannot build and run a fuzz target with sanitizers and" \
      "OpenMP, and no package apt offers here mends that:" >&2
    tail -n 20 "$fuzz_probe_log" >&2
    exit 1
  fi
  touch "$fuzz_stamp"
fi
