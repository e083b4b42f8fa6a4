"""Asked against achieved recall@10 of query(recall=...), with the probe count each level reads,
beside the automatic probe count's recall and FAISS IVF-Flat's recall at the same list and probe
counts; on clustered synthetic vectors and on MiniLM embeddings of local text (docstrings of the
installed Python code). Recall is measured against a NumPy brute force on held-out queries that
are not stored.

    python bench/recall_bench.py [--synthetic 50000] [--passages 30000] [--lists 64]
"""
import argparse
import math
import pathlib
import sys
import time

import faiss
import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import zorvexdb_lite as zv  # noqa: E402
from local_text import embed_minilm, local_passages  # noqa: E402

LEVELS = (0.9, 0.95, 0.99)
KEY = bytes(range(1, 33))


def clustered(n, d, clusters, spread, seed):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, d)).astype(np.float32)
    return (centres[rng.integers(0, clusters, n)]
            + spread * rng.standard_normal((n, d))).astype(np.float32)


def exact_top10(stored, queries, cosine):
    s, q = stored.astype(np.float64), queries.astype(np.float64)
    if cosine:
        distances = -(q / np.linalg.norm(q, axis=1, keepdims=True)) @ (
            s / np.linalg.norm(s, axis=1, keepdims=True)).T
    else:
        distances = (q ** 2).sum(1)[:, None] - 2 * q @ s.T + (s ** 2).sum(1)[None]
    return np.argsort(distances, axis=1)[:, :10]


def recall_of(found_ids, truth):
    return float(np.mean([len(set(f) & set(t.tolist())) / 10 for f, t in zip(found_ids, truth)]))


def ours(index, queries, **args):
    rows = index.query(queries, top_k=10, include=[], **args)
    return [[int(r["id"]) for r in row] for row in rows]


def faiss_ivf(stored, n_lists, cosine):
    d = stored.shape[1]
    quantizer = faiss.IndexFlatIP(d) if cosine else faiss.IndexFlatL2(d)
    metric = faiss.METRIC_INNER_PRODUCT if cosine else faiss.METRIC_L2
    ivf = faiss.IndexIVFFlat(quantizer, d, n_lists, metric)
    data = stored / np.linalg.norm(stored, axis=1, keepdims=True) if cosine else stored
    ivf.train(data)
    ivf.add(data)
    return ivf


def faiss_recall(ivf, queries, truth, n_probes, cosine):
    ivf.nprobe = n_probes
    q = queries / np.linalg.norm(queries, axis=1, keepdims=True) if cosine else queries
    return recall_of(ivf.search(np.ascontiguousarray(q, dtype=np.float32), 10)[1], truth)


def run(name, vectors, n_queries, n_lists, cosine):
    rng = np.random.default_rng(1)
    held_out = np.zeros(len(vectors), bool)
    held_out[rng.choice(len(vectors), n_queries, replace=False)] = True
    stored, queries = vectors[~held_out], vectors[held_out]
    truth = exact_top10(stored, queries, cosine)

    index = zv.Client("api-key", zv.DBConfig("memory")).create_index(
        name, KEY, metric="cosine" if cosine else "euclidean")
    index.upsert([str(i) for i in range(len(stored))], stored)
    started = time.perf_counter()
    index.train(n_lists=n_lists or None)
    train_seconds = time.perf_counter() - started
    stats = index.stats()
    lists = stats["lists"]
    ivf = faiss_ivf(stored, lists, cosine)

    print(f"\n{name}: {len(stored)} stored, dimension {stored.shape[1]}, {lists} lists, "
          f"{n_queries} held-out queries; training {train_seconds:.1f} s (measuring included)")
    print(f"{'asked':>8} {'probes':>7} {'achieved':>9} {'FAISS, same probes':>19}")
    automatic = min(lists, math.ceil(80 * 10 * lists / stats["entries"]))
    print(f"{'auto':>8} {automatic:>7} {recall_of(ours(index, queries), truth):>9.3f} "
          f"{faiss_recall(ivf, queries, truth, automatic, cosine):>19.3f}")
    for level in LEVELS:
        probes = stats["recall_probes"][level]
        achieved = recall_of(ours(index, queries, recall=level), truth)
        print(f"{level:>8.2f} {probes:>7} {achieved:>9.3f} "
              f"{faiss_recall(ivf, queries, truth, probes, cosine):>19.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--synthetic", type=int, default=50_000, help="synthetic vectors")
    parser.add_argument("--passages", type=int, default=30_000, help="embedded passages")
    parser.add_argument("--queries", type=int, default=500, help="held-out queries")
    parser.add_argument("--lists", type=int, default=64, help="n_lists (0: automatic)")
    parser.add_argument("--cache", default="build/recall_bench_cache",
                        help="where the passages' embeddings are kept between runs")
    args = parser.parse_args()

    run("synthetic (200 clusters)", clustered(args.synthetic + args.queries, 128, 200, 1.0, 7),
        args.queries, args.lists, cosine=False)
    texts = local_passages(args.passages + args.queries)
    run("MiniLM passages", embed_minilm(texts, args.cache), args.queries, args.lists,
        cosine=True)


if __name__ == "__main__":
    main()
