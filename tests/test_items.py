"""EncryptedIndex.get, delete, list_ids and get_num_vectors: include orders, missing ids, results
of deleted items, and the exception kinds of a deleted index."""
import numpy as np
import pytest

NOT_CONNECTED = (
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling "
    "this function."
)


@pytest.fixture
def filled(index):
    index.upsert([
        {"id": "a", "vector": [1.0, 0.0], "contents": b"alpha", "metadata": {"n": 1}},
        {"id": "b", "vector": [0.0, 1.0], "contents": "beta"},
        {"id": "c", "vector": [0.5, 0.5], "metadata": {"tags": ["x", "y"]}},
    ])
    return index


@pytest.mark.parametrize(
    "include, keys",
    [
        (None, ["id", "vector", "contents", "metadata"]),  # the default
        (["metadata", "vector"], ["id", "metadata", "vector"]),
        (["contents"], ["id", "contents"]),
        ([], ["id"]),
    ],
)
def test_include_order(filled, include, keys):
    items = filled.get(["a"]) if include is None else filled.get(["a"], include=include)
    assert len(items) == 1
    assert list(items[0]) == keys
    expected = {"id": "a", "vector": [1.0, 0.0], "contents": b"alpha", "metadata": {"n": 1}}
    assert items[0] == {key: expected[key] for key in keys}


def test_get_keeps_request_order_and_skips_missing_ids(filled):
    items = filled.get(["c", "missing", "b"])
    assert items == [
        {"id": "c", "vector": [0.5, 0.5], "contents": b"", "metadata": {"tags": ["x", "y"]}},
        {"id": "b", "vector": [0.0, 1.0], "contents": b"beta", "metadata": {}},
    ]
    assert filled.get(["b"], include=["metadata"]) == [{"id": "b", "metadata": {}}]
    assert filled.get([]) == []


def test_deleted_items_are_gone_but_their_entries_still_count(filled):
    assert sorted(filled.list_ids()) == ["a", "b", "c"]
    assert filled.get_num_vectors() == 3
    filled.delete(["a", "never-stored"])
    assert [item["id"] for item in filled.get(["a", "b"])] == ["b"]
    assert sorted(filled.list_ids()) == ["b", "c"]
    assert [r["id"] for r in filled.query(np.array([1.0, 0.0]), top_k=3)] == ["c", "b"]
    assert filled.get_num_vectors() == 3
    filled.upsert([{"id": "b", "vector": [2.0, 2.0]}])  # a second entry for one id
    assert filled.get_num_vectors() == 4


def test_an_empty_index_lists_nothing(index):
    assert index.list_ids() == []
    assert index.get_num_vectors() == 0
    assert index.get(["a"]) == []


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda ix: ix.get(["a"]), RuntimeError),
        (lambda ix: ix.delete(["a"]), RuntimeError),
        (lambda ix: ix.get_num_vectors(), RuntimeError),
        (lambda ix: ix.train(), RuntimeError),
        (lambda ix: ix.delete_index(), RuntimeError),
        (lambda ix: ix.list_ids(), ValueError),
        (lambda ix: ix.index_config(), RuntimeError),
        (lambda ix: ix.index_type(), RuntimeError),
        (lambda ix: ix.dimension, RuntimeError),
    ],
)
def test_a_deleted_index_refuses_with_the_mapped_kind(filled, call, error):
    filled.delete_index()
    with pytest.raises(error) as failure:
        call(filled)
    assert type(failure.value) is error
    assert str(failure.value) == NOT_CONNECTED


def test_argument_casts_keep_the_binding_library_errors(filled):
    with pytest.raises(TypeError):
        filled.get("a")  # a str is not a list of ids
    with pytest.raises(TypeError):
        filled.delete([1, 2])
