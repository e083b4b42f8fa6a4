"""One index object shared by several Python threads (the interpreter lock is released while the
index works): every query answers as a sequential run does, and no upsert is lost."""
from concurrent.futures import ThreadPoolExecutor
import threading

import numpy as np

KEY = bytes(range(1, 33))
# Many small rounds: every round is a chance for two threads to meet inside the index.
THREADS, ROUNDS, BATCH, D, TOP_K = 4, 150, 5, 16, 10


def far_items(thread, rnd):
    """A thread's round of new items, far from every query, so the answers stay the base items'."""
    rng = np.random.default_rng(1000 + thread * ROUNDS + rnd)
    ids = [f"t{thread}-r{rnd}-{i}" for i in range(BATCH)]
    return ids, (rng.standard_normal((BATCH, D)) + 1000).astype(np.float32)


def test_four_threads_on_one_index_match_a_sequential_run(memory_client):
    # With a list cache: what the threads would race on without the index's own lock.
    index = memory_client.create_index("shared", KEY, max_cache_size=4)
    rng = np.random.default_rng(7)
    base = rng.standard_normal((1000, D)).astype(np.float32)
    index.upsert([{"id": f"base{i}", "vector": v, "metadata": {"i": i}}
                  for i, v in enumerate(base)])
    queries = rng.standard_normal((8, D)).astype(np.float32)
    sequential = index.query(queries, top_k=TOP_K)
    start = threading.Barrier(THREADS)

    def work(thread):
        start.wait()
        for rnd in range(ROUNDS):
            ids, vectors = far_items(thread, rnd)
            index.upsert(ids, vectors)
            assert index.query(queries, top_k=TOP_K) == sequential, f"round {rnd}"
            assert [item["id"] for item in index.get(ids, include=[])] == ids
            if rnd % 3 == 0:
                index.delete(ids[:1])
            filtered = index.query([list(queries[0])], top_k=1, filters={"i": {"$gte": 0}})
            assert filtered == sequential[0][:1]

    with ThreadPoolExecutor(THREADS) as pool:
        for future in [pool.submit(work, t) for t in range(THREADS)]:
            future.result()

    stored = {f"base{i}" for i in range(len(base))}
    for thread in range(THREADS):
        for rnd in range(ROUNDS):
            ids = far_items(thread, rnd)[0]
            stored.update(ids[1:] if rnd % 3 == 0 else ids)
    listed = index.list_ids()
    assert len(listed) == len(stored) and set(listed) == stored
    # Every upsert's list entries were counted: none was lost to another thread's write.
    assert index.get_num_vectors() == len(base) + THREADS * ROUNDS * BATCH
