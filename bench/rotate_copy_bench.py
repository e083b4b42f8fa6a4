"""Key rotation and copy throughput against doing the same by hand through the public API, in one
run, on the in-memory store and on a SQLite file, with 100,000 items (dimension 32, small
metadata, short contents) by default:

  rotate_key(new key)          vs  get every item, upsert it into a new index under the new key
  copy (to memory / a file)    vs  the same by hand

Both sides start from the same filled index; each figure is items per second, the best of a few
runs (a fresh source per run, so every rotation starts from the same state), by the wall clock
and by the process's CPU time (all its threads): on a shared machine the second says more.

    python bench/rotate_copy_bench.py [items]
"""
import secrets
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import zorvexdb_lite as zv

D = 32
ROUND = 10_000
REPEATS = 2


def fill(index, n):
    rng = np.random.default_rng(7)
    for start in range(0, n, ROUND):
        end = min(n, start + ROUND)
        index.upsert([{"id": f"item-{i}", "vector": row, "metadata": {"group": i % 10, "n": i},
                       "contents": f"contents of item {i}"}
                      for i, row in zip(range(start, end), rng.standard_normal((end - start, D)))])


def by_hand(source, destination):
    """Every item read with get and written again with upsert, a round at a time."""
    ids = source.list_ids()
    for start in range(0, len(ids), ROUND):
        items = source.get(ids[start:start + ROUND])
        destination.upsert(items)


class Place:
    def __init__(self, kind, directory):
        self.kind = kind
        self.directory = directory
        self.count = 0

    def config(self):
        if self.kind == "memory":
            return zv.DBConfig("memory")
        self.count += 1
        return zv.DBConfig("sqlite", connection_string=str(self.directory / f"{self.count}.db"))

    def client(self, config=None):
        return zv.Client("api-key", config or self.config())


def timed(fn):
    """Wall and CPU seconds of one call."""
    wall, cpu = time.perf_counter(), time.process_time()
    fn()
    return time.perf_counter() - wall, time.process_time() - cpu


def measure(kind, n, directory):
    place = Place(kind, directory)
    figures = {"by hand": [], "rotate": [], "copy": []}
    for _ in range(REPEATS):
        key = secrets.token_bytes(32)
        client = place.client()
        source = client.create_index("source", key)
        fill(source, n)

        target = client.create_index("by-hand", secrets.token_bytes(32))
        figures["by hand"].append(timed(lambda: by_hand(source, target)))
        assert len(target.list_ids()) == n
        target.delete_index()

        to = place.config()
        if kind == "memory":
            figures["copy"].append(timed(lambda: source.copy_to(to, new_name="copy")))
        else:
            figures["copy"].append(timed(lambda: client.copy_index("source", key, to,
                                                                   new_name="copy")))
        new_key = secrets.token_bytes(32)
        if kind == "memory":
            figures["rotate"].append(timed(lambda: source.rotate_key(new_key)))
        else:
            figures["rotate"].append(timed(lambda: client.rotate_key("source", key, new_key)))
            source = client.load_index("source", new_key)
        assert len(source.list_ids()) == n
    return {name: (n / min(wall for wall, _ in runs), n / min(cpu for _, cpu in runs))
            for name, runs in figures.items()}


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    print(f"{n} items, dimension {D}; items per second (best of {REPEATS})")
    print(f"{'store':8} {'clock':5} {'by hand':>10} {'rotate':>10} {'ratio':>7} {'copy':>10} "
          f"{'ratio':>7}")
    with tempfile.TemporaryDirectory() as directory:
        for kind in ("memory", "sqlite"):
            rates = measure(kind, n, Path(directory))
            for column, clock in enumerate(("wall", "cpu")):
                hand, rotate, copy = (rates[name][column] for name in ("by hand", "rotate", "copy"))
                print(f"{kind:8} {clock:5} {hand:10.0f} {rotate:10.0f} {rotate / hand:6.1f}x "
                      f"{copy:10.0f} {copy / hand:6.1f}x", flush=True)


if __name__ == "__main__":
    main()
