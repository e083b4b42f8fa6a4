"""Python threads over separate indexes run at the same time: the module releases the interpreter
lock while an index works. Each thread queries and upserts its own index; the figure is the
throughput of 2 and 4 threads over that of one (near 2x on 2 cores; near 1x if the lock were held).
For contrast, 4 threads sharing one index, which runs one operation at a time.

Each operation runs on one OpenMP thread here (OMP_NUM_THREADS=1), so the overlap comes from the
Python threads alone.
"""
import os

os.environ.setdefault("OMP_NUM_THREADS", "1")

import threading  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import zorvexdb_lite as zv  # noqa: E402

N, D, TOP_K, QUERIES_PER_THREAD, UPSERTS_PER_THREAD = 5_000, 64, 10, 12, 3
KEY = bytes(range(1, 33))


def make_index(client, name, items):
    index = client.create_index(name, KEY, zv.IndexIVFFlat(D))
    index.upsert([f"item{i}" for i in range(N)], items)
    return index


def run(indexes, queries, extra):
    """Seconds for every thread to do its share, thread t on indexes[t]."""
    start = threading.Barrier(len(indexes) + 1)

    def work(t):
        start.wait()
        for r in range(QUERIES_PER_THREAD):
            indexes[t].query(queries[r % len(queries)], top_k=TOP_K)
            if r % (QUERIES_PER_THREAD // UPSERTS_PER_THREAD) == 0:
                indexes[t].upsert([f"t{t}-{r}-{i}" for i in range(len(extra))], extra)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(len(indexes))]
    for thread in threads:
        thread.start()
    start.wait()
    began = time.perf_counter()
    for thread in threads:
        thread.join()
    return time.perf_counter() - began


def main():
    rng = np.random.default_rng(3)
    items = rng.standard_normal((N, D)).astype(np.float32)
    queries = rng.standard_normal((8, D)).astype(np.float32)
    extra = rng.standard_normal((200, D)).astype(np.float32)
    memory = zv.DBConfig("memory")
    client = zv.Client("bench", memory, memory, memory)

    def best(n_threads, n_indexes):
        # Fresh indexes for every run, so that earlier runs' upserts do not slow later ones.
        seconds = []
        for _ in range(3):
            own = [make_index(client, f"index{i}", items) for i in range(n_indexes)]
            seconds.append(run([own[t % n_indexes] for t in range(n_threads)], queries, extra))
        return min(seconds)

    one = best(1, 1)
    for n in (2, 4):
        seconds = best(n, n)
        print(f"{n} threads, separate indexes: {n * one / seconds:.2f}x the throughput of one "
              f"thread ({seconds * 1e3:.0f} ms for {n}x the work of {one * 1e3:.0f} ms)")
    seconds = best(4, 1)
    print(f"4 threads, one shared index: {4 * one / seconds:.2f}x (the index runs one operation "
          f"at a time)")


if __name__ == "__main__":
    main()
