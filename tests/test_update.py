"""EncryptedIndex.update: metadata and contents change, vectors stay, filtered queries follow (on
a trained index too), and bad calls are refused before anything is written, naming positions,
never ids."""
import numpy as np
import pytest

from conftest import KEY


@pytest.fixture
def stored(store_client):
    index = store_client.create_index("updates", KEY)
    index.upsert([
        {"id": "a", "vector": [1.0, 0.0], "contents": b"alpha", "metadata": {"lang": "en"}},
        {"id": "b", "vector": [0.0, 1.0], "contents": "beta", "metadata": {"lang": "fr"}},
        {"id": "c", "vector": [0.5, 0.5]},
    ])
    return index


def test_metadata_and_contents_change_and_vectors_stay(stored):
    stored.update(["a", "b"], metadata=[{"lang": "de", "new": True}, None],
                  contents=[None, "gamma"])
    stored.update(["c"], contents=[b"\x00raw"])
    assert stored.get(["a", "b", "c"]) == [
        {"id": "a", "vector": [1.0, 0.0], "contents": b"alpha",
         "metadata": {"lang": "de", "new": True}},
        {"id": "b", "vector": [0.0, 1.0], "contents": b"gamma", "metadata": {"lang": "fr"}},
        {"id": "c", "vector": [0.5, 0.5], "contents": b"\x00raw", "metadata": {}},
    ]
    # Filtered queries read the new metadata; the old value is gone.
    assert [r["id"] for r in stored.query([[1.0, 0.0]], top_k=3, filters={"lang": "de"})] == ["a"]
    assert stored.query([[1.0, 0.0]], top_k=3, filters={"lang": "en"}) == []
    # Emptied contents are gone, not kept from before.
    stored.update(["a"], contents=[b""])
    assert stored.get(["a"], include=["contents"]) == [{"id": "a", "contents": b""}]


def test_an_updated_index_loads_with_the_changes(store_client, stored):
    if "memory" in repr(store_client):
        pytest.skip("memory indexes cannot be loaded")
    stored.update(["b"], metadata=[{"lang": "es"}])
    loaded = store_client.load_index("updates", KEY)
    assert loaded.get(["b"], include=["metadata", "vector"]) == [
        {"id": "b", "metadata": {"lang": "es"}, "vector": [0.0, 1.0]}]


@pytest.mark.parametrize(
    "ids, kwargs, message",
    [
        (["a", "x", "b", "y"], {"metadata": [{}, {}, {}, {}]},
         r"^2 of the 4 IDs are not stored \(positions 1, 3\)\.$"),
        (["a", "a"], {"metadata": [{}, {}]}, r"^The ID at index 1 repeats an earlier one\.$"),
        (["a", ""], {"metadata": [{}, {}]}, r"the ID at index 1 is empty"),
        (["a", "b"], {"metadata": [{}]}, r"^Mismatch between the number of IDs \(2\) and metadata"),
        (["a"], {"contents": [b"x", b"y"]}, r"^Mismatch between the number of IDs \(1\) and contents"),
        (["a"], {"contents": [3]}, r"^The contents at index 0 must be bytes, str or None"),
        (["a"], {"metadata": {"lang": "x"}}, r"^metadata must be a list with one entry per id"),
        (["a"], {}, r"^Give metadata or contents to update\.$"),
        ([], {"metadata": []}, r"^IDs cannot be empty\.$"),
        (["a"], {"metadata": [{"bad": {1, 2}}]}, r"not JSON serializable"),
    ],
)
def test_bad_updates_change_nothing(stored, ids, kwargs, message):
    before = stored.get(["a", "b", "c"])
    entries = stored.get_num_vectors()
    with pytest.raises(ValueError, match=message) as failure:
        stored.update(ids, **kwargs)
    assert "'x'" not in str(failure.value) and "'y'" not in str(failure.value)
    assert stored.get(["a", "b", "c"]) == before
    assert stored.get_num_vectors() == entries


def test_many_unknown_ids_name_the_first_positions_only(stored):
    ids = ["a"] + [f"secret-{i}" for i in range(9)]
    with pytest.raises(ValueError) as failure:
        stored.update(ids, metadata=[{}] * len(ids))
    assert str(failure.value) == "9 of the 10 IDs are not stored (positions 1, 2, 3, 4, 5, ...)."


def test_a_trained_index_finds_updated_metadata_through_its_summaries(memory_client):
    index = memory_client.create_index("trained", KEY)
    rng = np.random.default_rng(5)
    centres = rng.standard_normal((16, 8)).astype(np.float32) * 10
    vectors = centres[rng.integers(0, 16, 10_000)] + rng.standard_normal((10_000, 8)).astype(
        np.float32)
    index.upsert([{"id": f"v{i}", "vector": vectors[i], "metadata": {"tag": "old"}}
                  for i in range(10_000)])
    index.train(n_lists=16)
    assert index.is_trained()
    # "new" is in no list's summary until the update widens it: a stale summary would keep
    # the item's list out of the probes and the query would come back empty.
    index.update(["v7"], metadata=[{"tag": "new"}])
    hits = index.query(vectors[7], top_k=5, n_probes=1, filters={"tag": "new"})
    assert [h["id"] for h in hits] == ["v7"]
    assert index.count(filters={"tag": "old"}) == 9_999
