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
