"""The type stubs: the installed wheel carries them where editors and mypy look, as written in the
source tree; they match the module (mypy's stubtest); and mypy --strict reads them, catching
misuse."""
import importlib.metadata
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
STUB = ROOT / "src" / "bindings" / "zorvexdb_lite.pyi"


def mypy(*args):
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True,
                          cwd=ROOT)


def test_the_installed_wheel_carries_the_stubs():
    files = {f.as_posix(): f for f in importlib.metadata.distribution("zorvexdb_lite").files}
    for name in ["zorvexdb_lite/__init__.pyi", "zorvexdb_lite/py.typed",
                 "zorvexdb_lite-stubs/__init__.pyi", "zorvexdb_lite-stubs/py.typed"]:
        assert name in files, f"{name} is not in the installed distribution"
    for name in ["zorvexdb_lite/__init__.pyi", "zorvexdb_lite-stubs/__init__.pyi"]:
        assert files[name].locate().read_text() == STUB.read_text(), f"{name} is stale"


def test_the_stubs_match_the_module():
    result = mypy("mypy.stubtest", "zorvexdb_lite",
                  "--allowlist", str(ROOT / "tests" / "stubtest_allowlist.txt"))
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_reads_the_stubs(tmp_path):
    program = tmp_path / "program.py"
    program.write_text(
        "import numpy as np\n"
        "import zorvexdb_lite as zv\n"
        "memory = zv.DBConfig('memory')\n"
        "client = zv.Client('key', memory, memory, memory, cpu_threads=2)\n"
        "index = client.create_index('docs', bytes(range(32)), zv.IndexIVFFlat(4))\n"
        "index.upsert(['a'], np.ones((1, 4), dtype=np.float32))\n"
        "index.upsert([{'id': 'b', 'vector': [1.0, 2.0, 3.0, 4.0]}])\n"
        "names: list[str] = index.list_ids()\n"
        "count: str = index.get_num_vectors()\n"  # line 9: an int is no str
        "index.upsert(5)\n"                        # line 10: no call form takes an int
        "items = index.get(['a'], include=['vector'])\n"
        "first: list[float] = items[0]['vector']\n"
        "index.update(['a'], metadata=[{'k': 1}], contents=[None])\n"
        "deleted: int = index.delete(filters={'k': 1})\n"
        "rows = index.get(limit=2, vectors_as='numpy')\n"
        "row: list[float] = rows[0]['vector']\n"  # line 16: numpy rows are no lists
        "held: int = index.stats()['items'] + index.count(filters={'k': 1})\n"
        "one = zv.Client('key', zv.DBConfig.from_url('memory://'))\n"
        "index.train(show_progress=True)\n"
    )
    result = mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(program))
    errors = [line for line in result.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["9", "10", "16"], result.stdout
