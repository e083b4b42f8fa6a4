"""What the Python boundary costs: the same upsert and the same one-vector query through the
module and through the C++ API (build/bench/python_boundary_bench), on the same data in the same
run, and an upsert from a NumPy array against one from a list of lists.

Targets: the boundary adds at most 10 % to a 10,000-item upsert and at most 50 us to a query.
"""
import os
import pathlib
import statistics
import subprocess
import tempfile

import numpy as np

from bench_timing import best_seconds
import zorvexdb_lite as zv

N, D, TOP_K = 10_000, 128, 10
UPSERT_REPEATS, QUERY_REPEATS = 10, 300
KEY = bytes(range(1, 33))
ROOT = pathlib.Path(__file__).resolve().parent.parent
EXE = ROOT / "build" / "bench" / "python_boundary_bench"


def python_side(items, query):
    memory = zv.DBConfig("memory")
    client = zv.Client("bench", memory, memory, memory, 2)
    ids = [f"item{i}" for i in range(N)]
    dicts = [{"id": i, "vector": v} for i, v in zip(ids, items.tolist())]

    def upsert_seconds(upsert):
        """Best time of the upsert alone, each into a fresh index (made and dropped outside the
        timing) whose cache holds its one list, as on the C++ side."""
        best, index = float("inf"), None
        for _ in range(UPSERT_REPEATS):
            index = None
            index = client.create_index("bench", KEY, zv.IndexIVFFlat(D), max_cache_size=1)
            best = min(best, best_seconds(1, lambda: upsert(index)))
        return best, index

    from_lists, _ = upsert_seconds(lambda index: index.upsert(dicts))
    from_array, index = upsert_seconds(lambda index: index.upsert(ids, items))
    index.query(query, top_k=TOP_K)  # fills the cache
    seconds = sorted(best_seconds(1, lambda: index.query(query, top_k=TOP_K))
                     for _ in range(QUERY_REPEATS))
    return from_array, from_lists, seconds[0], statistics.median(seconds)


def cxx_side(tmp):
    env = dict(os.environ, OMP_NUM_THREADS=os.environ.get("OMP_NUM_THREADS", "2"))
    out = subprocess.run([str(EXE), tmp], env=env, check=True, capture_output=True, text=True)
    return {k: float(v) for k, v in (line.split() for line in out.stdout.splitlines() if line)}


def main():
    if not EXE.exists():
        print(f"python_boundary_bench.py: {EXE} is missing; run `make bench`")
        return
    rng = np.random.default_rng(int(os.environ.get("ZV_BENCH_SEED", "7")))
    items = rng.standard_normal((N, D)).astype(np.float32)
    query = rng.standard_normal(D).astype(np.float32)
    with tempfile.TemporaryDirectory() as tmp:
        items.tofile(os.path.join(tmp, "items.f32"))
        query.tofile(os.path.join(tmp, "query.f32"))
        pathlib.Path(tmp, "shape.txt").write_text(
            f"{N} {D} {TOP_K} {UPSERT_REPEATS} {QUERY_REPEATS}\n")
        # The machine is shared: alternate the sides and keep each side's best.
        ours = {"upsert": float("inf"), "query_best": float("inf"), "query_median": float("inf")}
        py = [float("inf")] * 4
        for _ in range(2):
            for key, value in cxx_side(tmp).items():
                ours[key] = min(ours[key], value)
            py = [min(a, b) for a, b in zip(py, python_side(items, query))]
    from_array, from_lists, query_best, query_median = py
    print(f"upsert of {N} x {D} from a NumPy array: {from_array * 1e3:.1f} ms, C++ API "
          f"{ours['upsert'] * 1e3:.1f} ms: {from_array / ours['upsert']:.3f}x (target <= 1.10x)")
    print(f"upsert from a list of dicts of lists: {from_lists * 1e3:.1f} ms: "
          f"{from_lists / ours['upsert']:.3f}x the C++ API, {from_lists / from_array:.3f}x the "
          f"NumPy form")
    print(f"one-vector query (top {TOP_K} of {N}, cached list): Python {query_best * 1e6:.0f} us "
          f"best / {query_median * 1e6:.0f} us median, C++ API {ours['query_best'] * 1e6:.0f} / "
          f"{ours['query_median'] * 1e6:.0f} us: the boundary adds "
          f"{(query_best - ours['query_best']) * 1e6:+.0f} us best, "
          f"{(query_median - ours['query_median']) * 1e6:+.0f} us median (target <= 50 us)")


if __name__ == "__main__":
    main()
