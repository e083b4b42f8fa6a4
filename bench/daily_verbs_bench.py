"""The filtered verbs against the same work done by hand through the plain verbs, in one run, on
the in-memory store with 100,000 items (dimension 32, small metadata):

  get(filters, limit=100)   vs  list_ids() + get(all ids, metadata) + filter in Python + slice
  count(filters)            vs  the same listing and filter, counted
  delete(filters)           vs  the same listing and filter + delete(ids)
  list_ids(limit=100, offset=50_000)  vs  list_ids()[50_000:50_100]

Each delete runs on a fresh copy of the index, so both sides remove the same 10% of the items.

    python bench/daily_verbs_bench.py [items]
"""
import secrets
import sys
import time

import numpy as np

from bench_timing import best_seconds

import zorvexdb_lite as zv

D = 32
GROUPS = 10
FILTER = {"group": 3}


def filled_index(client, name, n):
    rng = np.random.default_rng(7)
    index = client.create_index(name, secrets.token_bytes(32))
    for start in range(0, n, 10_000):
        end = min(n, start + 10_000)
        index.upsert([{"id": f"item-{i}", "vector": row, "metadata": {"group": i % GROUPS, "n": i}}
                      for i, row in zip(range(start, end), rng.standard_normal((end - start, D)))])
    return index


def by_hand_matches(index):
    items = index.get(index.list_ids(), include=["metadata"])
    return [item["id"] for item in items if item["metadata"].get("group") == FILTER["group"]]


def timed_once(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    memory = zv.DBConfig("memory")
    client = zv.Client("api-key", memory)
    index = filled_index(client, "bench", n)
    print(f"{n} items, dimension {D}, filter picks 1 in {GROUPS}")

    rows = [
        ("get(filters, limit=100)",
         lambda: index.get(filters=FILTER, limit=100, include=["metadata"]),
         lambda: index.get(by_hand_matches(index)[:100], include=["metadata"])),
        ("count(filters)", lambda: index.count(filters=FILTER),
         lambda: len(by_hand_matches(index))),
        ("list_ids(limit=100, offset=n/2)", lambda: index.list_ids(limit=100, offset=n // 2),
         lambda: index.list_ids()[n // 2:n // 2 + 100]),
    ]
    for name, verb, by_hand in rows:
        ours = best_seconds(3, verb)
        theirs = best_seconds(3, by_hand)
        print(f"{name:34s} {ours * 1e3:9.1f} ms   by hand {theirs * 1e3:9.1f} ms   "
              f"speed-up {theirs / ours:6.1f}x")

    deleting = filled_index(client, "delete-verb", n)
    ours, deleted = timed_once(lambda: deleting.delete(filters=FILTER))
    by_hand_index = filled_index(client, "delete-by-hand", n)
    theirs, _ = timed_once(lambda: by_hand_index.delete(by_hand_matches(by_hand_index)))
    assert deleted == n // GROUPS and by_hand_index.count() == deleting.count()
    print(f"{'delete(filters)':34s} {ours * 1e3:9.1f} ms   by hand {theirs * 1e3:9.1f} ms   "
          f"speed-up {theirs / ours:6.1f}x")


if __name__ == "__main__":
    main()
