"""The index end to end through the Python module against FAISS on the same data, in the same run:
clustered vectors of dimension 128 on the in-memory store.

Prints upsert throughput; training time against FAISS IndexIVFFlat.train with the same list count;
recall@10 with automatic probes (top_k 10 and 100) and the probe count that reaches recall@10 >=
0.95; at that probe count, single-query and batch throughput of trained queries cold (no list
cache: every probed list is fetched and decrypted, its tokens kept from earlier queries), warm (a
list cache holding every list) and FAISS IndexIVFFlat; an untrained query on 50,000 items (warm
and cold) against FAISS IndexFlatL2; resident memory per stored item against the encrypted record.

    python bench/index_bench.py [items]      (default 100,000; `make bench-large` runs 1,000,000)
"""
import os
import resource
import secrets
import sys
import time

import faiss
import numpy as np

from bench_timing import best_seconds

import zorvexdb_lite as zv

D = 128
CLUSTERS = 1000
# Overlapping clusters: recall@10 of 0.95 takes several probes, as with real embeddings.
CENTRE_SPREAD, NOISE = 1.0, 0.8
QUERIES = 200
UNTRAINED_ITEMS = 50_000
UPSERT_BATCH = 10_000
METADATA_BYTES = 0
# Targets set for this edition.
UPSERT_TARGET = 100_000
WARM_TARGET = 3.0


def clustered(rng, n, centres):
    """n points around randomly chosen centres."""
    picks = rng.integers(0, len(centres), n)
    return (centres[picks] + NOISE * rng.standard_normal((n, D))).astype(np.float32)


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def current_rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def ids_of(results):
    return [[hit["id"] for hit in row] for row in results]


def recall_at_10(found, truth):
    hits = sum(len(set(row[:10]) & set(map(str, t[:10]))) for row, t in zip(found, truth))
    return hits / (10 * len(truth))


def per_second(count, seconds):
    return count / seconds if seconds > 0 else float("inf")


def single_queries(fn, queries):
    """Best seconds per query over a loop of single queries."""
    return best_seconds(3, lambda: [fn(q) for q in queries]) / len(queries)


def upsert_all(index, ids, data):
    """Seconds to upsert every item in batches."""
    start = time.perf_counter()
    for first in range(0, len(ids), UPSERT_BATCH):
        index.upsert(ids[first:first + UPSERT_BATCH], data[first:first + UPSERT_BATCH])
    return time.perf_counter() - start


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    threads = faiss.omp_get_max_threads()
    rng = np.random.default_rng(7)
    centres = CENTRE_SPREAD * rng.standard_normal((CLUSTERS, D)).astype(np.float32)
    data = clustered(rng, n, centres)
    queries = clustered(rng, QUERIES, centres)
    ids = [str(i) for i in range(n)]
    print(f"index bench: {n} clustered vectors, dimension {D}, in-memory store, "
          f"{QUERIES} queries, {threads} threads")

    flat = faiss.IndexFlatL2(D)
    flat.add(data)
    _, truth = flat.search(queries, 10)
    del flat

    memory = zv.DBConfig("memory")
    client = zv.Client("bench", memory, memory, memory, cpu_threads=threads)
    key = secrets.token_bytes(32)
    rss_before = current_rss_bytes()
    # The in-memory store cannot be loaded by a second object, so the cold index is a second
    # index over the same items: this one's list cache holds every list.
    index = client.create_index("bench", key, zv.IndexIVFFlat(D), max_cache_size=1 << 20,
                                metric="squared_euclidean")

    upsert_seconds = upsert_all(index, ids, data)
    stored_per_item = (current_rss_bytes() - rss_before) / n
    upsert_rate = per_second(n, upsert_seconds)
    print(f"upsert: {upsert_rate:,.0f} items/s in batches of {UPSERT_BATCH} "
          f"({upsert_rate / UPSERT_TARGET:.2f} x the target of {UPSERT_TARGET:,})")

    start = time.perf_counter()
    index.train()
    train_seconds = time.perf_counter() - start
    n_lists = index.n_lists
    faiss_ivf = faiss.IndexIVFFlat(faiss.IndexFlatL2(D), D, n_lists)
    start = time.perf_counter()
    faiss_ivf.train(data)
    faiss_train_seconds = time.perf_counter() - start
    faiss_ivf.add(data)
    print(f"train: {train_seconds:.2f} s for {n_lists} lists (k-means and re-filing every item); "
          f"FAISS IndexIVFFlat.train {faiss_train_seconds:.2f} s: "
          f"{train_seconds / faiss_train_seconds:.1f} x")
    peak_per_item = (peak_rss_bytes() - rss_before) / n
    record = 28 + 12 + np.mean([len(i) for i in ids]) + 4 * D + METADATA_BYTES
    print(f"resident memory per stored item: {stored_per_item:,.0f} bytes once upserted, "
          f"{peak_per_item:,.0f} at the peak (training); encrypted record {record:,.0f} bytes: "
          f"{stored_per_item / record:.2f} x and {peak_per_item / record:.2f} x (target <= 2 x)")

    for top_k in (10, 100):
        found = ids_of(index.query(queries, top_k=top_k))
        print(f"recall@10 with automatic probes, top_k {top_k}: {recall_at_10(found, truth):.3f}")
    probes, recall = 1, 0.0
    while True:
        recall = recall_at_10(ids_of(index.query(queries, top_k=10, n_probes=probes)), truth)
        if recall >= 0.95 or probes >= n_lists:
            break
        probes = min(2 * probes, n_lists)
    print(f"probes reaching recall@10 >= 0.95: {probes} of {n_lists} (recall {recall:.3f})")

    faiss_ivf.nprobe = probes
    warm = index
    cold = client.create_index("bench-cold", key, zv.IndexIVFFlat(D), metric="squared_euclidean")
    upsert_all(cold, ids, data)
    cold.train(n_lists=n_lists)
    warm.query(queries, top_k=10, n_probes=n_lists)  # every list into the cache
    cold.query(queries, top_k=10, n_probes=probes)  # steady state: tokens derived once
    # Candidates of a single query: every item of its probed lists, which a query for all of them
    # returns (k-means lists are uneven, and a query's nearest lists tend to be the large ones).
    # Each index is trained on its own, so each one's lists are counted: k-means may cut the two
    # differently.
    candidates = np.mean([len(warm.query(q, top_k=n, n_probes=probes, include=[]))
                          for q in queries[:5]])
    cold_candidates = np.mean([len(cold.query(q, top_k=n, n_probes=probes, include=[]))
                               for q in queries[:5]])
    faiss_candidates = np.mean([sum(faiss_ivf.invlists.list_size(int(c)) for c in row)
                                for row in faiss_ivf.quantizer.search(queries, probes)[1]])
    single = {
        # Cold queries are slow; a quarter of the queries is enough for them.
        "cold": single_queries(lambda q: cold.query(q, top_k=10, n_probes=probes),
                               queries[:QUERIES // 4]),
        "warm": single_queries(lambda q: warm.query(q, top_k=10, n_probes=probes), queries),
        "faiss": single_queries(lambda q: faiss_ivf.search(q[None, :], 10), queries),
    }
    batch = {
        "cold": best_seconds(3, lambda: cold.query(queries, top_k=10, n_probes=probes)),
        "warm": best_seconds(3, lambda: warm.query(queries, top_k=10, n_probes=probes)),
        "faiss": best_seconds(3, lambda: faiss_ivf.search(queries, 10)),
    }
    print(f"trained queries at {probes} probes: {candidates:,.0f} candidates per query "
          f"({cold_candidates:,.0f} in the cold index's lists, FAISS's: {faiss_candidates:,.0f}):")
    scanned_by = {"cold": cold_candidates, "warm": candidates, "faiss": faiss_candidates}
    for name in ("cold", "warm", "faiss"):
        scanned = scanned_by[name]
        print(f"  {name:5s} single {1e3 * single[name]:7.3f} ms/query "
              f"({per_second(scanned, single[name]):>12,.0f} candidates/s)   batch of "
              f"{QUERIES} {per_second(QUERIES, batch[name]):>9,.0f} queries/s")
    per_candidate = (single["warm"] / candidates) / (single["faiss"] / faiss_candidates)
    print(f"  warm / FAISS: single {single['warm'] / single['faiss']:.2f} x, batch "
          f"{batch['warm'] / batch['faiss']:.2f} x (target <= {WARM_TARGET:g} x), per candidate "
          f"{per_candidate:.2f} x; cold / FAISS: single {single['cold'] / single['faiss']:.1f} x")
    del cold, warm, index, faiss_ivf

    small = min(n, UNTRAINED_ITEMS)
    untrained = client.create_index("bench-untrained", key, zv.IndexIVFFlat(D),
                                    max_cache_size=1, metric="squared_euclidean")
    upsert_all(untrained, ids[:small], data[:small])
    untrained_cold = client.create_index("bench-untrained-cold", key, zv.IndexIVFFlat(D),
                                         metric="squared_euclidean")
    upsert_all(untrained_cold, ids[:small], data[:small])
    flat = faiss.IndexFlatL2(D)
    flat.add(data[:small])
    untrained.query(queries[0], top_k=10)  # the one list into the cache
    warm_untrained = single_queries(lambda q: untrained.query(q, top_k=10), queries[:20])
    cold_untrained = single_queries(lambda q: untrained_cold.query(q, top_k=10), queries[:5])
    theirs = single_queries(lambda q: flat.search(q[None, :], 10), queries[:20])
    print(f"untrained query on {small} items: warm {1e3 * warm_untrained:.2f} ms, cold "
          f"{1e3 * cold_untrained:.1f} ms ({per_second(small, cold_untrained):,.0f} candidates/s); "
          f"FAISS IndexFlatL2 {1e3 * theirs:.2f} ms: warm {warm_untrained / theirs:.1f} x, cold "
          f"{cold_untrained / theirs:.0f} x")


if __name__ == "__main__":
    main()
