#!/usr/bin/env bash
# Tests the repaired wheel of `make wheel` as a user gets it: auditwheel must find a manylinux tag
# and no library outside the policy's whitelist; then the wheel goes into a new virtual environment
# in a temporary folder, and examples/quickstart.py and the Python tests that need no server run
# from a copy there, with neither the source tree nor the build tree on sys.path.
# Usage: test_wheel.sh <folder holding the repaired wheel>
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
dist=$(cd "${1:?usage: test_wheel.sh <wheel folder>}" && pwd)
shopt -s nullglob
wheels=("$dist"/zorvexdb_lite-*manylinux*.whl)
if [ "${#wheels[@]}" -ne 1 ]; then
  echo "test_wheel: expected one manylinux wheel in $dist, found ${#wheels[@]}" >&2
  exit 1
fi
wheel=${wheels[0]}
echo "test_wheel: $(basename "$wheel"), $(du -h "$wheel" | cut -f1)"

show=$(PATH="$root/.venv/bin:$PATH" auditwheel show "$wheel")
echo "$show"
if ! [[ "$show" =~ consistent\ with\ the\ following\ platform\ tag:\ \"manylinux_ ]]; then
  echo "test_wheel: auditwheel gives the wheel no manylinux tag" >&2
  exit 1
fi
if [[ "$show" == *"external shared libraries are required"* ]]; then
  echo "test_wheel: the wheel needs libraries outside the manylinux whitelist" >&2
  exit 1
fi

work=$(mktemp -d /tmp/zorvex-wheel-test.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The same interpreter the wheel was built for, but none of the project's environment.
base_python=$("$root/.venv/bin/python" -c 'import sys; print(sys._base_executable)')
"$base_python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q "$wheel" numpy pytest
cp -r "$root/tests" "$root/examples" "$work/"
rm -rf "$work/tests/__pycache__"

cd "$work"
unset PYTHONPATH
"$work/venv/bin/python" - "$root" "$work/venv" <<'EOF'
import os, sys
import zorvexdb_lite
root, venv = (os.path.realpath(p) for p in sys.argv[1:])
module = os.path.realpath(zorvexdb_lite.__file__)
assert module.startswith(venv + os.sep), f"the module comes from {module}, not the new environment"
leaks = [p for p in sys.path if os.path.realpath(p or ".").startswith(root)]
assert not leaks, f"the source tree is on sys.path: {leaks}"
print(f"test_wheel: zorvexdb_lite loads from {module}")
EOF
echo "== Quickstart from the wheel"
"$work/venv/bin/python" examples/quickstart.py
echo "== Python tests without a server, from the wheel"
# test_typing checks the stubs with the source tree's mypy setup, and test_embedding_model and
# test_recall need the embedding packages (torch). test_copy_rotate, test_deletion and test_verify
# open the index's SQLite file with Python's own sqlite3 in the same process, which beside the
# wheel's own copy of SQLite are two libraries whose file locks do not see each other. All of them
# run in the main suite.
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider -m "not server" \
  --ignore=tests/test_typing.py --ignore=tests/test_embedding_model.py \
  --ignore=tests/test_recall.py --ignore=tests/test_copy_rotate.py \
  --ignore=tests/test_deletion.py --ignore=tests/test_verify.py tests
