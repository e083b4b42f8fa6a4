"""EncryptedIndex.stats and the progress shown for upsert, train and text embedding: the keys
and values a user reads, and that progress moves through its stages without changing results."""
import sqlite3
import sys

import numpy as np
import pytest

import zorvexdb_lite as zv
from conftest import KEY

STATS_KEYS = ["items", "entries", "dead_entries", "dimension", "metric", "trained", "lists",
              "quantizer_version", "list_sizes", "cache", "bytes", "embedding_model",
              "recall_probes"]


def test_stats_of_an_empty_and_a_used_index(store_client):
    index = store_client.create_index("stats", KEY, metric="cosine", max_cache_size=4)
    empty = index.stats()
    assert list(empty) == STATS_KEYS
    assert list(empty.pop("bytes")) == ["records", "contents", "index", "config", "total"]
    assert empty == {"items": 0, "entries": 0, "dead_entries": 0, "dimension": 0,
                     "metric": "cosine", "trained": False, "lists": 1, "quantizer_version": 0,
                     "list_sizes": {"min": 0, "median": 0.0, "max": 0, "imbalance": 0.0},
                     "cache": {"capacity": 4, "lists": 0, "hits": 0, "misses": 0}, "embedding_model": None,
                     "recall_probes": None}
    index.upsert([f"v{i}" for i in range(10)], np.ones((10, 3), dtype=np.float32))
    index.upsert(["v0", "v1"], np.full((2, 3), 2.0, dtype=np.float32))  # replaced: 2 dead entries
    index.delete(["v9"])                                              # deleted: 1 more
    stats = index.stats()
    assert (stats["items"], stats["entries"], stats["dead_entries"]) == (9, 12, 3)
    assert stats["dimension"] == 3
    assert stats["list_sizes"] == {"min": 12, "median": 12.0, "max": 12, "imbalance": 1.0}
    # One list: the first query reads it from the store, the next from the cache.
    index.query(np.ones((1, 3), dtype=np.float32), top_k=1)
    index.query(np.ones((1, 3), dtype=np.float32), top_k=1)
    assert index.stats()["cache"] == {"capacity": 4, "lists": 1, "hits": 1, "misses": 1}


def test_stats_of_a_trained_index(memory_client):
    index = memory_client.create_index("trained", KEY)
    rng = np.random.default_rng(2)
    index.upsert([f"v{i}" for i in range(10_000)],
                 rng.standard_normal((10_000, 4)).astype(np.float32))
    index.train(n_lists=8)
    stats = index.stats()
    assert stats["trained"] and stats["lists"] == 8 and stats["quantizer_version"] == 1
    sizes = stats["list_sizes"]
    assert sizes["min"] <= sizes["median"] <= sizes["max"]
    assert sizes["imbalance"] == pytest.approx(sizes["max"] / (10_000 / 8))
    assert (stats["items"], stats["entries"], stats["dead_entries"]) == (10_000, 10_000, 0)


def test_bytes_by_kind_follow_what_is_stored(tmp_path):
    path = tmp_path / "bytes.db"
    client = zv.Client("api-key", zv.DBConfig.from_url(f"sqlite:///{path}"))
    index = client.create_index("bytes", KEY)
    empty = index.stats()["bytes"]
    assert empty["records"] == empty["contents"] == 0 and empty["config"] > 0

    index.upsert([{"id": f"v{i}", "vector": [float(i), 1.0], "metadata": {"m": "x" * 200}}
                  for i in range(20)])
    plain = index.stats()["bytes"]
    assert plain["contents"] == 0
    assert plain["records"] > 20 * 200  # each record holds its metadata, encrypted
    index.upsert([{"id": "c", "vector": [0.5, 0.5], "contents": "y" * 5000}])
    stored = index.stats()["bytes"]
    assert stored["contents"] > 5000 and stored["records"] > plain["records"]
    assert stored["index"] > plain["index"] > 0
    assert stored["total"] == sum(stored[k] for k in ("records", "contents", "index", "config"))

    # Read apart from the module: the file holds this one index, so the total is every value in it.
    with sqlite3.connect(path) as db:
        tables = [name for (name,) in
                  db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        on_disk = sum(db.execute(f'SELECT COALESCE(SUM(length(value)), 0) FROM "{t}"').fetchone()[0]
                      for t in tables)
    assert stored["total"] == on_disk

    index.delete(["c"])
    assert index.stats()["bytes"]["contents"] == 0


class FakeTqdm:
    """Records what a progress bar is told, in place of tqdm."""
    bars = []

    def __init__(self, desc, total):
        self.desc, self.total, self.n, self.closed = desc, total, 0, False
        FakeTqdm.bars.append(self)

    def update(self, n):
        self.n += n

    def close(self):
        self.closed = True


@pytest.fixture
def fake_tqdm(monkeypatch):
    module = type(sys)("tqdm")
    module.tqdm = FakeTqdm
    monkeypatch.setitem(sys.modules, "tqdm", module)
    FakeTqdm.bars = []
    return FakeTqdm.bars


def test_upsert_and_train_move_their_bars_to_the_end(index, fake_tqdm):
    rng = np.random.default_rng(4)
    vectors = rng.standard_normal((25_000, 4)).astype(np.float32)
    ids = [f"v{i}" for i in range(25_000)]
    index.upsert(ids, vectors, show_progress=True)
    assert [(b.desc, b.total, b.n, b.closed) for b in fake_tqdm] == [("upsert", 25_000, 25_000, True)]
    assert index.count() == 25_000
    assert index.get(["v24999"], include=["vector"])[0]["vector"] == vectors[-1].tolist()
    fake_tqdm.clear()
    index.train(n_lists=4, max_iters=7, show_progress=True)
    assert [(b.desc, b.total, b.n, b.closed) for b in fake_tqdm] == [
        ("reading items", 1, 1, True), ("clustering", 7, 7, True),
        ("filing items", 25_000, 25_000, True)]
    fake_tqdm.clear()
    index.upsert(ids[:3], vectors[:3])  # off by default
    index.train(n_lists=4, max_iters=2)
    assert fake_tqdm == []


def test_without_tqdm_progress_goes_to_the_log_only(index, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # import tqdm now fails
    log = tmp_path / "progress.log"
    zv.Logger.instance().configure("info", to_file=True, file_path=str(log))
    try:
        index.upsert([{"id": "secret-id", "vector": [1.0, 2.0], "metadata": {"m": "secret"}}],
                     show_progress=True)
    finally:
        zv.Logger.instance().configure("error")
    text = log.read_text()
    assert "Progress: upsert started (1 steps)" in text and "Progress: upsert done" in text
    assert "secret" not in text
    assert index.count() == 1
