"""query(recall=...): the probe count training measured for a wanted recall@10, checked against
a NumPy brute force on held-out queries (not stored), on clustered synthetic vectors and on
sentence embeddings of local text."""
import math

import numpy as np
import pytest

import zorvexdb_lite as zv

from conftest import KEY
from local_text import embed_minilm, local_passages

LEVELS = (0.9, 0.95, 0.99)
TOLERANCE = 0.02  # sampling noise of the measured curve and of the held-out queries
N_QUERIES = 300


def clustered(n, d, clusters, spread, seed):
    """n vectors around `clusters` random centres: lists of real data are uneven like these."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, d)).astype(np.float32)
    picks = rng.integers(0, clusters, n)
    return (centres[picks] + spread * rng.standard_normal((n, d))).astype(np.float32)


def true_top10(stored, queries, metric):
    s, q = stored.astype(np.float64), queries.astype(np.float64)
    if metric == "cosine":
        s /= np.linalg.norm(s, axis=1, keepdims=True)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
        distances = -(q @ s.T)
    else:
        distances = (q ** 2).sum(1)[:, None] - 2 * q @ s.T + (s ** 2).sum(1)[None]
    return np.argsort(distances, axis=1)[:, :10]


def achieved_recall(index, queries, truth, **query_args):
    results = index.query(queries, top_k=10, include=[], **query_args)
    hits = [len({int(r["id"]) for r in row} & set(want.tolist()))
            for row, want in zip(results, truth)]
    return sum(hits) / (10 * len(truth))


def trained_index(client, name, vectors, n_lists, metric="euclidean"):
    index = client.create_index(name, KEY, metric=metric)
    index.upsert([str(i) for i in range(len(vectors))], vectors)
    index.train(n_lists=n_lists)
    return index


@pytest.fixture(scope="module")
def synthetic():
    data = clustered(20_300, 32, clusters=150, spread=0.6, seed=11)
    stored, queries = data[:-N_QUERIES], data[-N_QUERIES:]
    index = trained_index(zv.Client("api-key", zv.DBConfig("memory")), "synthetic", stored, 64)
    return index, queries, true_top10(stored, queries, "euclidean")


@pytest.fixture(scope="module")
def minilm(request):
    texts = local_passages(12_000 + N_QUERIES)
    if len(texts) < 10_000 + N_QUERIES:
        pytest.fail(f"only {len(texts)} local passages found")
    vectors = embed_minilm(texts, request.config.cache.mkdir("recall"))
    rng = np.random.default_rng(5)
    held_out = rng.choice(len(texts), N_QUERIES, replace=False)
    mask = np.zeros(len(texts), bool)
    mask[held_out] = True
    stored, queries = vectors[~mask], vectors[mask]
    index = trained_index(zv.Client("api-key", zv.DBConfig("memory")), "minilm", stored, 64,
                          metric="cosine")
    return index, queries, true_top10(stored, queries, "cosine")


@pytest.mark.parametrize("data", ["synthetic", "minilm"])
def test_asked_recall_is_reached_on_held_out_queries(data, request):
    index, queries, truth = request.getfixturevalue(data)
    probes = index.stats()["recall_probes"]
    assert sorted(probes) == list(LEVELS)
    assert probes[0.9] <= probes[0.95] <= probes[0.99] <= 64
    # Reaching it by reading every list would prove nothing.
    assert probes[0.9] < 32, probes
    achieved = {r: achieved_recall(index, queries, truth, recall=r) for r in LEVELS}
    for r in LEVELS:
        assert achieved[r] >= r - TOLERANCE, (data, achieved, probes)
    # The asked recall is what decides: the same probe count as n_probes gives the same answers.
    assert achieved[0.95] == achieved_recall(index, queries, truth, n_probes=probes[0.95])


def test_measured_recall_persists_and_retraining_replaces_it(tmp_path):
    vectors = clustered(12_000, 16, clusters=80, spread=1.0, seed=3)
    location = zv.DBConfig("sqlite", connection_string=str(tmp_path / "recall.db"))
    index = trained_index(zv.Client("api-key", location, location, location), "kept", vectors, 32)
    first = index.stats()["recall_probes"]
    assert first is not None

    reopened = zv.Client("api-key", location, location, location).load_index("kept", KEY)
    assert reopened.stats()["recall_probes"] == first
    query = vectors[:5] + 0.01
    assert reopened.query(query, top_k=10, recall=0.95) == index.query(query, top_k=10,
                                                                        recall=0.95)

    # Twice the lists: each holds less, so the same recall takes more of them.
    index.train(n_lists=128)
    second = index.stats()["recall_probes"]
    assert second[0.95] > first[0.95], (first, second)
    assert reopened.stats()["recall_probes"] == second


def test_compaction_keeps_the_measured_recall():
    vectors = clustered(10_000, 8, clusters=40, spread=0.5, seed=9)
    ids = [str(i) for i in range(len(vectors))]
    index = trained_index(zv.Client("api-key", zv.DBConfig("memory")), "compacted", vectors, 16)
    measured = index.stats()["recall_probes"]
    assert measured is not None
    # Rewriting every item moves it: enough dead entries make an upsert compact the lists.
    for round_ in range(1, 5):
        index.upsert(ids, vectors + 0.001 * round_)
    stats = index.stats()
    # Without a compaction, every rewrite would have left an entry behind.
    assert stats["entries"] < 5 * len(vectors), "no compaction happened"
    assert stats["quantizer_version"] == 1
    assert stats["recall_probes"] == measured


def test_an_untrained_index_accepts_recall_and_answers_exactly(index):
    vectors = clustered(500, 8, clusters=5, spread=1.0, seed=1)
    index.upsert([str(i) for i in range(len(vectors))], vectors)
    queries = vectors[:20] + 0.05
    assert index.stats()["recall_probes"] is None
    assert achieved_recall(index, queries, true_top10(vectors, queries, "euclidean"),
                           recall=0.5) == 1.0


@pytest.mark.parametrize("arguments, message", [
    ({"recall": 0.0}, "recall must be a number above 0 and at most 1."),
    ({"recall": -0.5}, "recall must be a number above 0 and at most 1."),
    ({"recall": 1.0001}, "recall must be a number above 0 and at most 1."),
    ({"recall": math.nan}, "recall must be a number above 0 and at most 1."),
    ({"recall": 0.9, "n_probes": 4}, "Give n_probes or recall, not both."),
])
def test_bad_recall_arguments_are_refused(index, arguments, message):
    index.upsert(["a", "b"], np.eye(2, dtype=np.float32))
    with pytest.raises(ValueError, match=message):
        index.query(np.array([1.0, 0.0], dtype=np.float32), top_k=1, **arguments)


def test_recall_must_be_a_number(index):
    index.upsert(["a"], np.ones((1, 2), dtype=np.float32))
    with pytest.raises(TypeError):
        index.query(np.array([1.0, 0.0], dtype=np.float32), recall="high")
