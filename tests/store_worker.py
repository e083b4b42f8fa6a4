"""A process of its own working on a stored index, started by the multi-process tests.

Usage: python store_worker.py <location json> <command> <index name> [arguments...]

The location json is what `client_for` takes. Items are numbered: item n has the id "item-n" and
the vector `vectors_of([n])[0]`, so every process agrees on them without talking. Commands:

  upsert FIRST COUNT BATCH   upsert items FIRST.. in batches of BATCH; print "acked LAST" after
                             each batch (LAST = the last item stored so far), flushed at once
  train                      train the index
  query FIRST COUNT          print, as JSON, the top 3 ids of a query for each item's vector
  create AT                  at time.monotonic_ns() AT, create the index without a dimension;
                             print "created" or the error
  upsert-dimension AT D N    at AT, upsert N items of dimension D (ids "d<D>-<pid>-<i>");
                             print "stored" or the error
"""
import json
import os
import sys
import time
from typing import Any

import numpy as np

import zorvexdb_lite as zv

KEY = bytes(range(1, 33))
DIMENSION = 12


def vectors_of(numbers: Any) -> np.ndarray:
    """Each item's vector follows from its number alone (a counter-based generator)."""
    numbers = np.asarray(numbers, dtype=np.uint64)
    out = np.empty((len(numbers), DIMENSION), dtype=np.float32)
    for row, n in enumerate(numbers):
        out[row] = np.random.Generator(np.random.Philox(key=int(n))).standard_normal(DIMENSION)
    return out


def ids_of(numbers: Any) -> list[str]:
    return [f"item-{n}" for n in numbers]


def client_for(location: dict[str, str]) -> zv.Client:
    if location["kind"] == "postgres":
        data = zv.DBConfig("postgres", location["data"], location["dsn"])
        config = zv.DBConfig("postgres", location["config"], location["dsn"])
        return zv.Client("api-key", data, config, data)
    store = zv.DBConfig("sqlite", connection_string=location["path"])
    return zv.Client("api-key", store, store, store)


def outcome_at(at: int, call: Any, success: str) -> None:
    """Runs `call` once time.monotonic_ns() reaches `at` (the same clock in every process), and
    prints `success` or what it raised."""
    while time.monotonic_ns() < at:
        time.sleep(0.0005)
    try:
        call()
        print(success, flush=True)
    except Exception as e:
        print(f"{type(e).__name__}: {e}", flush=True)


def main() -> None:
    location, command, name = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3]
    args = [int(a) for a in sys.argv[4:]]
    if command == "create":
        client = client_for(location)
        outcome_at(args[0], lambda: client.create_index(name, KEY), "created")
        return
    index = client_for(location).load_index(name, KEY)
    if command == "upsert-dimension":
        at, dimension, count = args
        ids = [f"d{dimension}-{os.getpid()}-{i}" for i in range(count)]
        vectors = np.random.default_rng(dimension).standard_normal((count, dimension))
        outcome_at(at, lambda: index.upsert(ids, vectors.astype(np.float32)), "stored")
    elif command == "upsert":
        first, count, batch = args
        for start in range(first, first + count, batch):
            numbers = range(start, min(first + count, start + batch))
            index.upsert(ids_of(numbers), vectors_of(numbers))
            print("acked", numbers[-1], flush=True)
    elif command == "train":
        index.train()
    elif command == "query":
        first, count = args
        numbers = range(first, first + count)
        results = index.query(vectors_of(numbers), top_k=3)
        print(json.dumps([[hit["id"] for hit in row] for row in results]))
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main()
