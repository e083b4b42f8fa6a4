"""Round after round of upserting, querying, fetching and deleting 100,000 items leaves no memory
behind: no leaked Python references, no leaked native buffers. Dimension 8 keeps the 20 rounds
to a few tens of seconds; what leaks per item or per call shows at any dimension."""
import gc
import os

import numpy as np
import pytest

N, D, ROUNDS = 100_000, 8, 20
KEY = bytes(range(1, 33))


def peak_rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM in /proc/self/status")


def reset_peak_rss():
    """Starts a new resident high-water mark (clear_refs 5), so earlier tests do not count."""
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")


@pytest.mark.skipif(not os.path.exists("/proc/self/clear_refs"), reason="needs Linux /proc")
def test_rounds_do_not_grow_resident_memory(memory_client):
    rng = np.random.default_rng(11)
    vectors = rng.standard_normal((N, D)).astype(np.float32)
    ids = [f"item{i}" for i in range(N)]
    # A fifth as item dicts with contents and metadata, the rest as ids with an array.
    split = N // 5
    items = [{"id": ids[i], "vector": vectors[i], "contents": b"c" * 16, "metadata": {"i": i}}
             for i in range(split)]
    queries = rng.standard_normal((4, D)).astype(np.float32)
    gc.collect()
    reset_peak_rss()

    peaks = []
    for _ in range(ROUNDS):
        index = memory_client.create_index("rounds", KEY, max_cache_size=2)
        index.upsert(items)
        index.upsert(ids[split:], vectors[split:])
        results = index.query(queries, top_k=20, filters={"i": {"$lt": 1000}})
        assert all(len(per_query) == 20 for per_query in results)
        assert len(index.query(queries[0], top_k=50)) == 50
        assert len(index.get(ids[:1000])) == 1000
        index.delete(ids)
        assert index.get(ids[:10]) == []
        index.delete_index()
        del index, results
        gc.collect()
        peaks.append(peak_rss_kib())

    # The first round sets the peak; later rounds may reuse it but not add to it.
    assert peaks[-1] <= peaks[0] * 1.10, f"peak resident KiB per round: {peaks}"
