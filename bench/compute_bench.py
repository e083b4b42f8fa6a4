"""Compares the compute kernels with FAISS on the same data in the same run.

Generates clustered float32 data, times FAISS (IndexFlatL2 search, search with
k=1 against fixed centroids, Kmeans), then runs build/bench/compute_bench on the
same files with the same thread count, and prints each figure as a ratio.
NumPy and faiss-cpu are benchmark-only dependencies.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import faiss
import numpy as np

from bench_timing import best_seconds

N, NQ, NC, D, TOP_K = 100_000, 10, 256, 128, 10
N_CLUSTERS, BATCH, ITERS, FAISS_ITERS = 256, 2048, 100, 20
THREADS = int(os.environ.get("ZV_BENCH_THREADS", min(2, os.cpu_count() or 1)))

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXE = ROOT / "build" / "bench" / "compute_bench"


def clustered(rng, n, n_centres=1000, spread=0.6):
    """Points around random centres, like embeddings of many topics."""
    centres = rng.standard_normal((n_centres, D), dtype=np.float32)
    labels = rng.integers(0, n_centres, n)
    noise = rng.standard_normal((n, D), dtype=np.float32)
    return (centres[labels] + spread * noise).astype(np.float32)


def mean_squared_distance(data, centroids):
    index = faiss.IndexFlatL2(D)
    index.add(centroids)
    dist, _ = index.search(data, 1)
    return float(dist.mean())


def main():
    if not EXE.exists():
        print(f"compute_bench.py: {EXE} is missing; run `make bench`")
        return 0
    rng = np.random.default_rng(int(os.environ.get("ZV_BENCH_SEED", "7")))
    candidates = clustered(rng, N)
    queries = clustered(rng, NQ)
    centroids = candidates[rng.choice(N, NC, replace=False)].copy()
    faiss.omp_set_num_threads(THREADS)
    flat = faiss.IndexFlatL2(D)
    flat.add(candidates)
    quantizer = faiss.IndexFlatL2(D)
    quantizer.add(centroids)

    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp)
        candidates.tofile(out / "candidates.f32")
        queries.tofile(out / "queries.f32")
        centroids.tofile(out / "centroids.f32")
        (out / "shape.txt").write_text(f"{N} {NQ} {NC} {D} {TOP_K} {N_CLUSTERS} {BATCH} {ITERS}\n")
        env = dict(os.environ, OMP_NUM_THREADS=str(THREADS), OPENBLAS_NUM_THREADS=str(THREADS))

        def ours(ops):
            lines = subprocess.run([str(EXE), tmp, ops], env=env, check=True, capture_output=True,
                                   text=True).stdout.split("\n")
            return {k: float(v) for k, v in (line.split() for line in lines if line.strip())}

        # The machine is shared: alternate the two sides and keep each side's best.
        faiss_topk = faiss_assign = our_topk = our_assign = float("inf")
        for _ in range(2):
            faiss_topk = min(faiss_topk, best_seconds(5, lambda: flat.search(queries, TOP_K)))
            faiss_assign = min(faiss_assign,
                               best_seconds(3, lambda: quantizer.search(candidates, 1)))
            timings = ours("search")
            our_topk = min(our_topk, timings["topk"])
            our_assign = min(our_assign, timings["assign"])
        our_threads = int(timings["threads"])
        _, faiss_ids = flat.search(queries, TOP_K)
        _, faiss_codes = quantizer.search(candidates, 1)
        our_ids = np.array([int(x) for x in (out / "topk_ids.txt").read_text().split()])
        our_codes = np.fromfile(out / "codes.u32", dtype=np.uint32)

        kmeans = faiss.Kmeans(D, N_CLUSTERS, niter=FAISS_ITERS, seed=int(rng.integers(1 << 30)))
        start = time.perf_counter()
        kmeans.train(candidates)
        faiss_kmeans = time.perf_counter() - start
        our_kmeans = ours("kmeans")["kmeans"]
        our_centroids = np.fromfile(out / "kmeans_centroids.f32", dtype=np.float32).reshape(-1, D)

    same_ids = float(np.mean(our_ids.reshape(NQ, TOP_K) == faiss_ids))
    same_codes = float(np.mean(our_codes == faiss_codes[:, 0]))
    our_mse = mean_squared_distance(candidates, our_centroids)
    faiss_mse = mean_squared_distance(candidates, kmeans.centroids)

    print(f"threads: {THREADS} (FAISS) / {our_threads} (ours); "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"TopKSearch {NQ} queries x {N} x {D}, top {TOP_K}: "
          f"{our_topk * 1e3:.1f} ms vs IndexFlatL2.search {faiss_topk * 1e3:.1f} ms, "
          f"ratio {our_topk / faiss_topk:.2f} (target <= 2); same ids {same_ids:.3f}")
    print(f"AssignCodes {N} x {D} against {NC}: "
          f"{our_assign * 1e3:.1f} ms vs IndexFlatL2.search(k=1) {faiss_assign * 1e3:.1f} ms, "
          f"ratio {our_assign / faiss_assign:.2f} (target <= 1.5); same codes {same_codes:.4f}")
    print(f"TrainKMeans {N} x {D} into {N_CLUSTERS}, batch {BATCH}, {ITERS} iterations: "
          f"{our_kmeans:.2f} s vs Kmeans ({FAISS_ITERS} iterations) {faiss_kmeans:.2f} s; "
          f"mean squared distance {our_mse:.4f} vs {faiss_mse:.4f}, "
          f"ratio {our_mse / faiss_mse:.3f} (target <= 1.05)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
