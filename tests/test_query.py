"""EncryptedIndex.query: result shapes of every call form, conversions checked against a NumPy
brute force, filters and include words, and refusals with their exception types."""
import numpy as np
import pytest

N, D = 300, 8
NO_MODEL = (
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or "
    "create a new index with an embedding model."
)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    vectors = rng.standard_normal((N, D)).astype(np.float32)
    queries = rng.standard_normal((3, D)).astype(np.float32)
    return vectors, queries


@pytest.fixture
def filled(index, data):
    vectors, _ = data
    index.upsert([
        {"id": f"item{i}", "vector": vectors[i], "metadata": {"group": i % 3, "name": f"n{i}"}}
        for i in range(N)
    ])
    return index


def nearest(data, query, k, group=None):
    """Ids and Euclidean distances of the k nearest items, by a double-precision brute force."""
    vectors, _ = data
    keep = np.arange(N) if group is None else np.flatnonzero(np.arange(N) % 3 == group)
    distances = np.linalg.norm(vectors[keep].astype(np.float64) - query, axis=1)
    order = np.argsort(distances, kind="stable")[:k]
    return [f"item{keep[i]}" for i in order], distances[order]


def check_neighbours(results, data, query, k, group=None):
    ids, distances = nearest(data, query, k, group)
    assert [r["id"] for r in results] == ids
    np.testing.assert_allclose([r["distance"] for r in results], distances, rtol=1e-5)


@pytest.mark.parametrize(
    "form, single, rows",
    [
        (lambda q: [q[0].tolist()], True, [0]),            # a list of one row: flat
        (lambda q: [q[0]], True, [0]),                     # a list of one 1D array: flat
        (lambda q: [q[0].tolist(), q[1].tolist()], False, [0, 1]),
        (lambda q: q[0], True, [0]),                       # a 1D array: flat
        (lambda q: q[:1], False, [0]),                     # a 2D array of one row: nested
        (lambda q: q, False, [0, 1, 2]),
    ],
    ids=["list-one-row", "list-one-array", "list-two-rows", "array-1d", "array-2d-one-row",
         "array-2d"],
)
def test_result_shapes(filled, data, form, single, rows):
    _, queries = data
    results = filled.query(form(queries), top_k=4)
    if single:
        check_neighbours(results, data, queries[rows[0]], 4)
    else:
        assert len(results) == len(rows)
        for result, row in zip(results, rows):
            check_neighbours(result, data, queries[row], 4)


@pytest.mark.parametrize(
    "convert",
    [
        lambda q: q.astype(np.float64),
        lambda q: np.round(q * 10).astype(np.int64),
        lambda q: np.asfortranarray(q),
        lambda q: np.ascontiguousarray(np.repeat(q, 2, axis=1))[:, ::2],
        lambda q: q.astype(np.float16),
    ],
    ids=["float64", "int64", "fortran", "strided", "float16"],
)
def test_other_arrays_are_converted_by_value(filled, data, convert):
    _, queries = data
    given = convert(queries)
    results = filled.query(given, top_k=5)
    for result, row in zip(results, given):
        check_neighbours(result, data, np.asarray(row, dtype=np.float32), 5)


def test_filters_and_defaults(filled, data):
    _, queries = data
    everything = filled.query(queries[0])
    assert len(everything) == 100  # top_k defaults to 100
    assert filled.query(queries[0], filters={}) == everything
    in_group = filled.query(queries[0], top_k=10, filters={"group": {"$eq": 1}})
    check_neighbours(in_group, data, queries[0], 10, group=1)
    assert all(r["metadata"]["group"] == 1 for r in in_group)


@pytest.mark.parametrize(
    "include, metadata_shown",
    [(["distance", "metadata"], True), (["metadata"], True), (["distance"], False),
     ([], False)],
)
def test_every_result_has_id_distance_and_metadata(filled, data, include, metadata_shown):
    _, queries = data
    results = filled.query(queries[0], top_k=3, include=include)
    ids, distances = nearest(data, queries[0], 3)
    for result, expected_id, distance in zip(results, ids, distances):
        assert list(result) == ["id", "distance", "metadata"]
        assert result["id"] == expected_id
        assert result["distance"] == pytest.approx(distance, rel=1e-5)
        n = int(expected_id[4:])
        assert result["metadata"] == ({"group": n % 3, "name": f"n{n}"} if metadata_shown else {})


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({}, ValueError, "Provide at least one: query_vector or query_contents."),
        ({"query_contents": "a text"}, ValueError, NO_MODEL),
        ({"query_contents": 5}, ValueError, NO_MODEL),
        ({"query_vectors": np.ones((1, 1, D))}, TypeError,
         "query_vector must be a 1D or 2D NumPy array."),
        ({"query_vectors": np.array(1.0)}, TypeError,
         "query_vector must be a 1D or 2D NumPy array."),
        ({"query_vectors": "text"}, ValueError,
         "query_vector must be a 1D or 2D NumPy array or List[List[float]]."),
        ({"query_vectors": tuple([0.5] * D)}, ValueError,
         "query_vector must be a 1D or 2D NumPy array or List[List[float]]."),
        ({"query_vectors": [0.5] * D}, ValueError,
         "Row 0 of query_vector must be a list or 1D array of numbers (it is of type float)."),
        ({"query_vectors": [[0.5] * D, [0.5] * (D - 1)]}, ValueError,
         "Row 1 of query_vector has 7 values, but row 0 of query_vector has 8: every row must "
         "have the same length."),
        ({"query_vectors": np.array([["a"] * D])}, ValueError,
         "query_vector must hold numbers, not <U1."),
        ({"query_vectors": np.ones((1, D), dtype=complex)}, ValueError,
         "query_vector must hold numbers, not complex128."),
        ({"query_vectors": []}, ValueError, "Query vectors cannot be empty."),
        ({"query_vectors": [[0.5] * 3]}, ValueError,
         "The dimension of the vectors provided (3) doesn't match the index configuration (8)."),
        ({"query_vectors": [[np.inf] * D]}, ValueError,
         "The query vector at index 0 contains a NaN or infinite value."),
        ({"query_vectors": [[0.5] * D], "filters": [1]}, TypeError,
         "filters must be a dict, not list."),
        ({"query_vectors": [[0.5] * D], "filters": {"group": {1, 2}}}, ValueError,
         "Failed to serialize filters to JSON: Object of type set is not JSON serializable"),
    ],
)
def test_refusals(filled, kwargs, error, message):
    with pytest.raises(error) as failure:
        filled.query(**kwargs)
    assert type(failure.value) is error
    assert str(failure.value) == message


def test_runtime_failures_of_the_index_are_value_errors(index):
    with pytest.raises(ValueError) as failure:
        index.query([[1.0, 2.0]])
    assert str(failure.value) == (
        "Index dimension is not set. Please upsert vectors first to auto-detect dimension.")
    index.delete_index()
    with pytest.raises(ValueError, match="^Not connected to any index"):
        index.query([[1.0, 2.0]])


def test_plain_casts_keep_the_binding_library_errors(filled):
    with pytest.raises(TypeError):
        filled.query([[0.5] * D], top_k=-1)
    with pytest.raises(TypeError):
        filled.query([[0.5] * D], include="metadata")
