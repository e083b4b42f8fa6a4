"""A first tour of ZorvexDB Lite on the in-memory store: create an encrypted index, upsert items
with metadata, query with and without a filter, train, query again, fetch and delete.

Run it with `make demo` (or `.venv/bin/python examples/quickstart.py` once built).
"""
import secrets
import time
from typing import Any

import numpy as np

import zorvexdb_lite as zv

DIMENSION = 64
N_ITEMS = 12_000  # training needs at least 10,000 stored items
TOPICS = ["astronomy", "botany", "cooking", "databases"]


def show(title: str, hits: list[Any]) -> None:
    print(f"\n{title}")
    for hit in hits:
        print(f"  {hit['id']:>10}  distance {hit['distance']:.3f}  {hit['metadata']}")


def main() -> None:
    started = time.perf_counter()
    rng = np.random.default_rng(2024)

    # Everything lives in process memory here; a PostgreSQL location keeps it across runs.
    memory = zv.DBConfig("memory")
    client = zv.Client("demo-api-key", memory, memory, memory, cpu_threads=2)
    # The key encrypts everything the index stores: keep it safe, without it the index is lost.
    index_key = secrets.token_bytes(32)
    config = zv.IndexIVFFlat(DIMENSION)
    index = client.create_index("quickstart", index_key, config, metric="cosine")
    print("client:", client)
    print("index: ", index)

    # Items around one centre per topic, so that similar items share a topic.
    centres = rng.standard_normal((len(TOPICS), DIMENSION)).astype(np.float32)
    topic_of = rng.integers(0, len(TOPICS), N_ITEMS)
    vectors = centres[topic_of] + 0.3 * rng.standard_normal((N_ITEMS, DIMENSION), dtype=np.float32)
    index.upsert([
        {"id": f"doc-{i}", "vector": vectors[i], "contents": f"document {i}",
         "metadata": {"topic": TOPICS[topic_of[i]], "year": 2000 + i % 25}}
        for i in range(N_ITEMS)
    ])
    print(f"\nupserted {index.get_num_vectors()} items of dimension {index.dimension}")

    query = vectors[42] + 0.05 * rng.standard_normal(DIMENSION, dtype=np.float32)
    show("nearest to a query (exhaustive search, untrained):", index.query(query, top_k=3))
    show("the same, only items from 2020 on:",
         index.query(query, top_k=3, filters={"year": {"$gte": 2020}}))

    index.train()
    print(f"\ntrained: {index.is_trained()}, {index.n_lists} lists")
    show("nearest after training (reads only the closest lists):", index.query(query, top_k=3))

    item = index.get(["doc-42"], include=["contents", "metadata"])[0]
    print(f"\nget doc-42: contents {item['contents']!r}, metadata {item['metadata']}")
    index.delete(["doc-42"])
    print("after delete:", index.get(["doc-42"]), "| nearest now:",
          [hit["id"] for hit in index.query(query, top_k=3)])

    index.delete_index()
    print(f"\nindex deleted; the tour took {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
