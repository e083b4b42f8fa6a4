"""Keep an encrypted index in a local file, with no server: run this twice.

The first run creates the index in ./zorvex-demo.db, upserts a few thousand items and queries
them. Every later run loads the same index from the file and queries it again (and adds a few
items, so that you can watch it grow). Delete zorvex-demo.db and zorvex-demo.key to start over.

Run it with `.venv/bin/python examples/persistent.py` once built.
"""
import os
from pathlib import Path
import secrets
import sys
from typing import Any

import numpy as np

import zorvexdb_lite as zv

DATABASE = Path("zorvex-demo.db")
KEY_FILE = Path("zorvex-demo.key")
INDEX_NAME = "demo"
DIMENSION = 32
N_ITEMS = 5_000
N_MORE = 100


def index_key() -> bytes:
    """The 32-byte key that encrypts the index: made once, then read back on every run."""
    print(f"WARNING: the index key is kept in {KEY_FILE} beside the database, which is fine for a "
          "demo only. A real key belongs in a secret store (a vault, a key management service): "
          "whoever has the key and the file can read the index, and without the key it is lost.",
          file=sys.stderr)
    if KEY_FILE.exists():
        return KEY_FILE.read_bytes()
    key = secrets.token_bytes(32)
    # Readable by this user only.
    descriptor = os.open(KEY_FILE, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "wb") as out:
        out.write(key)
    return key


def vectors(first: int, count: int) -> np.ndarray[Any, np.dtype[np.float32]]:
    """A batch's vectors follow from its first item number, so every run agrees on them."""
    rng = np.random.default_rng(first)
    return rng.standard_normal((count, DIMENSION), dtype=np.float32)


def upsert(index: zv.EncryptedIndex, first: int, count: int) -> None:
    batch = vectors(first, count)
    index.upsert([
        {"id": f"doc-{first + i}", "vector": batch[i], "metadata": {"batch": first}}
        for i in range(count)
    ])


def main() -> None:
    # A file location: the connection string is the database file's path (a relative path is
    # taken from the working directory). The file and its tables are created when missing.
    location = zv.DBConfig("sqlite", connection_string=str(DATABASE))
    client = zv.Client("demo-api-key", location, location, location)
    key = index_key()

    if INDEX_NAME in client.list_indexes():
        index = client.load_index(INDEX_NAME, key)
        print(f"loaded index {INDEX_NAME!r} from {DATABASE}: {index.get_num_vectors()} items")
        upsert(index, index.get_num_vectors(), N_MORE)
        print(f"added {N_MORE} items: {index.get_num_vectors()} now")
    else:
        index = client.create_index(INDEX_NAME, key, zv.IndexIVFFlat(DIMENSION))
        upsert(index, 0, N_ITEMS)
        print(f"created index {INDEX_NAME!r} in {DATABASE} with {index.get_num_vectors()} items")

    # Item doc-42's own vector: it must come back first, on every run.
    hits = index.query(vectors(0, N_ITEMS)[42], top_k=3)
    print("nearest to doc-42's vector:")
    for hit in hits:
        print(f"  {hit['id']:>10}  distance {hit['distance']:.3f}  {hit['metadata']}")
    print(f"indexes in {DATABASE}: {client.list_indexes()}")


if __name__ == "__main__":
    main()
