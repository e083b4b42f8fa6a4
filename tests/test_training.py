"""EncryptedIndex.train: the defaults of an argument-less call, explicit arguments, too few items,
and queries answered through the trained lists."""
import numpy as np
import pytest

D = 8


def clustered(n, seed=3):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((16, D)).astype(np.float32) * 10
    return centres[rng.integers(0, 16, n)] + rng.standard_normal((n, D)).astype(np.float32)


def fill(index, n):
    vectors = clustered(n)
    index.upsert([f"v{i}" for i in range(n)], vectors)
    return vectors


def test_train_without_arguments_uses_the_defaults(index):
    vectors = fill(index, 10_000)
    index.train()
    # 10,000 items: the largest power of two not above 10,000 / 1000 lists.
    assert (index.is_trained(), index.n_lists) == (True, 8)
    assert index.index_config()["n_lists"] == 8
    # Every stored item is still found, through the lists it was filed in.
    for i in (0, 4321, 9999):
        result = index.query(vectors[i], top_k=1, n_probes=8)
        assert result == [{"id": f"v{i}", "distance": 0.0, "metadata": {}}]


def test_explicit_arguments(index):
    fill(index, 10_000)
    index.train(n_lists=4, batch_size=256, max_iters=5, tolerance=0.5, max_memory=1 << 20)
    assert (index.is_trained(), index.n_lists) == (True, 4)
    with pytest.raises(TypeError):
        index.train(tolerance="tight")


def test_too_few_items_change_nothing(index):
    fill(index, 9_999)
    index.train()
    assert (index.is_trained(), index.n_lists) == (False, 1)


def test_too_many_lists_is_a_value_error(index):
    fill(index, 10_000)
    with pytest.raises(ValueError) as failure:
        index.train(n_lists=6000)
    assert str(failure.value) == (
        "Number of embeddings is less than the 2 * n_lists. Please ingest more data before "
        "training.")
    assert index.is_trained() is False


def test_filters_met_by_a_missing_field_reach_every_list(index):
    vectors = clustered(10_000)
    # Only the items nearest the first one carry a colour, so most lists hold none.
    near = set(np.argsort(np.linalg.norm(vectors - vectors[0], axis=1))[:200].tolist())
    items = [{"id": f"v{i}", "vector": vectors[i]} for i in range(10_000)]
    for i in near:
        items[i]["metadata"] = {"colour": "red"}
    index.upsert(items)
    filters = [{"colour": {"$exists": False}}, {"colour": {"$nin": ["blue"]}}, {"colour": "red"},
               {"$not": {"colour": "red"}}]
    queries = vectors[[0, 5000, 9000]]
    before = [index.query(queries, top_k=20, filters=f) for f in filters]
    index.train()
    assert index.is_trained()
    after = [index.query(queries, top_k=20, n_probes=index.n_lists, filters=f) for f in filters]
    for f, old, new in zip(filters, before, after):
        assert [[r["id"] for r in row] for row in new] == [[r["id"] for r in row] for row in old], f
    # Lacking the field is what these filters ask for: the answers hold no coloured item.
    assert all(int(r["id"][1:]) not in near for row in after[0] for r in row)
    assert len(after[0][0]) == 20
