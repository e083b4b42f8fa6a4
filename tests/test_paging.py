"""Paged and filtered reads (get by filter, list_ids pages, count) and the filtered delete, on
every store: pages tile the index without overlaps or gaps, filters pick exactly what a Python
oracle picks, and bad arguments are refused."""
import numpy as np
import pytest

from conftest import KEY

N = 60
VECTORS = np.random.default_rng(1).standard_normal((N, 4)).astype(np.float32)


def metadata_of(i):
    return {"n": i, "group": "abc"[i % 3], "even": i % 2 == 0}


@pytest.fixture
def filled(store_client):
    index = store_client.create_index("pages", KEY)
    index.upsert([{"id": f"i{i}", "vector": VECTORS[i], "contents": f"text {i}",
                   "metadata": metadata_of(i)} for i in range(N)])
    return index


FILTERS = [
    None,
    {"group": "a"},
    {"$and": [{"even": True}, {"n": {"$gte": 30}}]},
    {"n": {"$in": [1, 2, 3, 500]}},
    {"group": "zzz"},
]


def oracle(f):
    """The ids a filter picks, by plain Python."""
    def picks(m):
        if f is None:
            return True
        if "$and" in f:
            return m["even"] and m["n"] >= 30
        if "n" in f:
            return m["n"] in f["n"]["$in"]
        return m["group"] == f["group"]
    return {f"i{i}" for i in range(N) if picks(metadata_of(i))}


@pytest.mark.parametrize("f", FILTERS)
def test_pages_tile_the_filtered_items(filled, f):
    expected = oracle(f)
    assert filled.count(filters=f) == len(expected)
    everything = [item["id"] for item in filled.get(filters=f, include=[])]
    assert set(everything) == expected and len(everything) == len(expected)
    pages = []
    for offset in range(0, len(expected) + 7, 7):
        page = filled.get(filters=f, limit=7, offset=offset, include=["metadata"])
        assert len(page) == min(7, max(0, len(expected) - offset))
        pages += page
    assert [item["id"] for item in pages] == everything  # same order, no overlap, no gap
    assert all(item["metadata"] == metadata_of(int(item["id"][1:])) for item in pages)


def test_list_ids_pages_in_the_order_of_the_whole_listing(filled):
    everything = filled.list_ids()
    assert sorted(everything) == sorted(f"i{i}" for i in range(N))
    pages = [filled.list_ids(limit=11, offset=o) for o in range(0, N, 11)]
    assert [i for page in pages for i in page] == everything
    assert filled.list_ids(limit=0) == []
    assert filled.list_ids(offset=N) == []
    assert filled.list_ids(limit=5, offset=N - 2) == everything[-2:]
    # Get without a filter walks the same order.
    assert [item["id"] for item in filled.get(limit=11, offset=22, include=[])] == everything[22:33]


def test_a_page_brings_the_fields_asked_for(filled):
    page = filled.get(filters={"n": 4}, include=["vector", "contents", "metadata"])
    assert page == [{"id": "i4", "vector": pytest.approx(VECTORS[4].tolist()),
                     "contents": b"text 4", "metadata": metadata_of(4)}]
    rows = filled.get(filters={"group": "b"}, include=["vector"], vectors_as="numpy")
    matrix = np.stack([item["vector"] for item in rows])
    assert matrix.dtype == np.float32 and matrix.shape == (len(rows), 4)
    np.testing.assert_array_equal(matrix, VECTORS[[int(item["id"][1:]) for item in rows]])


def test_ids_with_paging_cut_the_found_items(filled):
    got = filled.get(["i5", "missing", "i6", "i7"], limit=2, offset=1, include=[])
    assert got == [{"id": "i6"}, {"id": "i7"}]


def test_a_filtered_delete_removes_exactly_the_matches(filled):
    assert filled.delete(filters={"group": "a"}) == N // 3
    left = oracle(None) - oracle({"group": "a"})
    assert set(filled.list_ids()) == left
    assert filled.count() == len(left)
    assert filled.count(filters={"group": "a"}) == 0
    hits = filled.query(VECTORS, top_k=N)
    assert all(hit["id"] in left for row in hits for hit in row)
    assert filled.delete(filters={"group": "a"}) == 0
    assert filled.delete(["i1"]) is None
    assert filled.count() == len(left) - 1


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda ix: ix.get(["i1"], filters={"n": 1}), ValueError, "^Give ids or filters, not both"),
        (lambda ix: ix.delete(["i1"], filters={"n": 1}), ValueError, "^Give ids or filters, not both"),
        (lambda ix: ix.delete(), ValueError, "^Give the ids or the filters to delete"),
        (lambda ix: ix.delete(filters={}), ValueError, "needs a filter that selects something"),
        (lambda ix: ix.get(offset=-1), ValueError, "^offset must be 0 or more"),
        (lambda ix: ix.get(limit=-3), ValueError, "^limit must be 0 or more"),
        (lambda ix: ix.list_ids(offset=-1), ValueError, "^offset must be 0 or more"),
        (lambda ix: ix.get(["i1"], include=["vectors"]), ValueError,
         "^Unknown include word at index 0 \\(expected vector, contents or metadata\\)"),
        (lambda ix: ix.get(vectors_as="tensor"), ValueError, "^vectors_as must be 'list' or 'numpy'"),
        (lambda ix: ix.count(filters={"n": {"$bogus": 1}}), ValueError, "bogus"),
        (lambda ix: ix.delete(filters={"n": {"$bogus": 1}}), ValueError, "bogus"),
        (lambda ix: ix.get(filters="n"), TypeError, "filters must be a dict"),
    ],
)
def test_bad_arguments_are_refused_and_change_nothing(filled, call, error, message):
    with pytest.raises(error, match=message):
        call(filled)
    assert filled.count() == N


def test_an_empty_index_has_empty_pages(index):
    assert index.get(limit=10) == []
    assert index.list_ids(limit=10, offset=3) == []
    assert index.count() == 0
    assert index.count(filters={"a": 1}) == 0
    assert index.delete(filters={"a": 1}) == 0
