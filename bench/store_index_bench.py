"""A whole index over each persistent store against the same index in memory, same run: upsert
throughput (batches of 10,000 items of dimension 128) and query times before and after training,
as ratios to the in-memory store. PostgreSQL is the test server (ZV_TEST_POSTGRES, set by
`make bench`); without it only the file store runs.

Where the upsert time goes: the wall time of each store's upserts beside the CPU time this
process spent (encryption, hashing, token derivation, the file store's own work) and, for
PostgreSQL, the CPU time of the test server's processes (parsing, inserting, index upkeep, WAL);
what is left of the wall time is waiting on round trips and disks.

Targets on this machine: PostgreSQL upsert >= 20,000 items/s and trained query <= 3x memory; file
store upsert >= 50,000 items/s and trained query <= 1.5x memory.
"""
import os
import tempfile
import time
import uuid

import numpy as np

import zorvexdb_lite as zv
from bench_timing import best_seconds

D, BATCH, BATCHES, TOP_K, QUERIES, REPEATS = 128, 10_000, 5, 10, 20, 3
CACHE = 64  # lists the cached index keeps: every list of a 50,000-item training
KEY = bytes(range(1, 33))
TARGETS = {"postgres": (20_000, 3.0), "sqlite": (50_000, 1.5)}


def locations(folder):
    kinds = {"memory": zv.DBConfig("memory"),
             "sqlite": zv.DBConfig("sqlite", connection_string=os.path.join(folder, "bench.db"))}
    dsn = os.environ.get("ZV_TEST_POSTGRES")
    if dsn:
        kinds["postgres"] = zv.DBConfig("postgres", f"zv_bench_{uuid.uuid4().hex[:12]}", dsn)
    else:
        print("ZV_TEST_POSTGRES is not set: PostgreSQL is skipped (run with `make bench`)")
    return kinds


def server_cpu_seconds():
    """CPU seconds used so far by the processes of the test PostgreSQL server, or None."""
    servers_dir = os.environ.get("ZV_TEST_SERVERS_DIR")
    if not servers_dir:
        return None
    try:
        with open(os.path.join(servers_dir, "pg", "data", "postmaster.pid")) as pid_file:
            postmaster = int(pid_file.readline())
    except OSError:
        return None
    ticks = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(entry) == postmaster or int(fields[1]) == postmaster:
            ticks += int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def upsert_all(index, vectors):
    """Seconds of wall time and of this process's CPU time for upserting every batch."""
    wall = cpu = 0.0
    for b in range(BATCHES):
        rows = slice(b * BATCH, (b + 1) * BATCH)
        ids = [f"item-{i}" for i in range(rows.start, rows.stop)]
        started, cpu_started = time.perf_counter(), time.process_time()
        index.upsert(ids, vectors[rows])
        wall += time.perf_counter() - started
        cpu += time.process_time() - cpu_started
    return wall, cpu


def query_seconds(index, queries):
    """Seconds per single query, best of REPEATS rounds over every query."""
    def query_each():
        for q in queries:
            index.query(q, top_k=TOP_K)
    return best_seconds(REPEATS, query_each) / len(queries)


def measure(location, vectors, queries):
    config = location
    if location.location == "postgres":
        config = zv.DBConfig("postgres", location.table_name + "_config", location.connection_string)
    client = zv.Client("api-key", location, config, location)
    index = client.create_index("bench", KEY, zv.IndexIVFFlat(D))
    server_before = server_cpu_seconds() if location.location == "postgres" else None
    wall, cpu = upsert_all(index, vectors)
    server = None if server_before is None else server_cpu_seconds() - server_before

    untrained = query_seconds(index, queries)
    index.train()
    trained = query_seconds(index, queries)
    # The same trained index with the list cache on: repeated lists are neither fetched nor
    # decrypted again. A stored index is loaded that way; one in memory is built again.
    if location.location == "memory":
        cached = client.create_index("cached", KEY, zv.IndexIVFFlat(D), max_cache_size=CACHE)
        upsert_all(cached, vectors)
        cached.train()
    else:
        cached = client.load_index("bench", KEY, max_cache_size=CACHE)
    trained_cached = query_seconds(cached, queries)
    index.delete_index()
    return {"upsert": len(vectors) / wall, "untrained": untrained, "trained": trained,
            "cached": trained_cached, "upsert_wall": wall, "upsert_cpu": cpu,
            "server_cpu": server}


def main():
    rng = np.random.default_rng(5)
    centres = rng.standard_normal((64, D)).astype(np.float32) * 4
    n = BATCH * BATCHES
    vectors = centres[rng.integers(0, 64, n)] + rng.standard_normal((n, D), dtype=np.float32)
    queries = vectors[rng.integers(0, n, QUERIES)] + 0.1

    with tempfile.TemporaryDirectory() as folder:
        figures = {kind: measure(location, vectors, queries)
                   for kind, location in locations(folder).items()}
    memory = figures["memory"]
    print(f"{n} items of dimension {D} in batches of {BATCH}; {QUERIES} single queries, "
          f"top {TOP_K}, best of {REPEATS}")
    print(f"{'store':<9} {'upsert/s':>10} {'x memory':>9} {'untrained':>10} {'x memory':>9} "
          f"{'trained':>9} {'x memory':>9} {'cached':>9} {'x memory':>9}   targets")
    for kind, f in figures.items():
        targets = ""
        if kind in TARGETS:
            rate, ratio = TARGETS[kind]
            targets = (f"upsert >= {rate}/s: {'met' if f['upsert'] >= rate else 'MISSED'}, "
                       f"trained <= {ratio}x: "
                       f"{'met' if f['trained'] <= ratio * memory['trained'] else 'MISSED'} "
                       f"(cached: "
                       f"{'met' if f['cached'] <= ratio * memory['cached'] else 'MISSED'})")
        print(f"{kind:<9} {f['upsert']:>10.0f} {f['upsert'] / memory['upsert']:>9.2f} "
              f"{f['untrained'] * 1e3:>8.2f}ms {f['untrained'] / memory['untrained']:>9.2f} "
              f"{f['trained'] * 1e3:>7.2f}ms {f['trained'] / memory['trained']:>9.2f} "
              f"{f['cached'] * 1e3:>7.2f}ms {f['cached'] / memory['cached']:>9.2f}   {targets}")
    print("upsert time, seconds for all batches:")
    for kind, f in figures.items():
        server = "" if f["server_cpu"] is None else f", server CPU {f['server_cpu']:.2f}"
        print(f"  {kind:<9} wall {f['upsert_wall']:.2f}, CPU here {f['upsert_cpu']:.2f}{server}")


if __name__ == "__main__":
    main()
