"""EncryptedIndex.upsert: both call forms, every refusal as ValueError with its message, and
conversions that never misread a buffer."""
import numpy as np
import pytest

import zorvexdb_lite as zv

LIST_OF_DICTS = "Invalid arguments. Expected a list of dicts when passing a single argument."
NO_MODEL = (
    "Index was not set up for automatic embedding generation. Provide `vector` explicitly or "
    "create a new index with an embedding model."
)
F32 = np.float32


@pytest.mark.parametrize(
    "items, message",
    [
        ([], LIST_OF_DICTS),
        (({"id": "a", "vector": [1.0]},), LIST_OF_DICTS),
        ([1, 2], LIST_OF_DICTS),
        ([{"id": "a", "vector": [1.0]}, 7],
         "Expected a list of dicts; the item at index 1 is of type int."),
        ([{"vector": [1.0]}], "Each dictionary must contain an 'id' key."),
        ([{"id": 7, "vector": [1.0]}],
         "Item IDs must be of type `str`; the ID at index 0 is of type int."),
        # An item without a vector is for auto-embedding, checked before the contents' type.
        ([{"id": "a", "contents": b"bytes"}],
         "'contents' must be of `str` type for auto-embedding."),
        ([{"id": "a", "vector": [1.0], "contents": 5}],
         "'contents' must be of type `bytes` or `str`."),
        ([{"id": "a", "vector": [1.0]}, {"id": "b"}],
         "Item at index 1 is missing both 'vector' and 'contents' fields."),
        ([{"id": "a", "vector": [1.0]}, {"id": "b", "contents": "some text"}], NO_MODEL),
        ([{"id": "a", "vector": [1.0, 2.0]}, {"id": "b", "vector": [1.0]}],
         "The 'vector' of the item at index 1 has 1 values, but the 'vector' of the item at "
         "index 0 has 2: every row must have the same length."),
        ([{"id": "a", "vector": [1.0, "2"]}],
         "The 'vector' of the item at index 0 must be a list or 1D array of numbers "
         "(element 1 is of type str)."),
        ([{"id": "a", "vector": 1.0}],
         "The 'vector' of the item at index 0 must be a list or 1D array of numbers "
         "(it is of type float)."),
        ([{"id": "a", "vector": np.ones((2, 2))}],
         "The 'vector' of the item at index 0 must be a list or 1D array of numbers "
         "(it is of type ndarray)."),
        ([{"id": "a", "vector": np.array(["x", "y"])}],
         "The 'vector' of the item at index 0 must hold numbers, not <U1."),
        ([{"id": "a", "vector": [1.0], "metadata": {1, 2}}],
         "Object of type set is not JSON serializable"),
        # Failures of the index itself arrive unchanged, as ValueError too.
        ([{"id": "a", "vector": [float("nan")]}],
         "The vector at index 0 contains a NaN or infinite value."),
        ([{"id": "", "vector": [1.0]}],
         "Item IDs cannot be empty strings (the ID at index 0 is empty)."),
    ],
)
def test_single_argument_refusals(index, items, message):
    with pytest.raises(ValueError) as failure:
        index.upsert(items)
    assert str(failure.value) == message
    assert index.get_num_vectors() == 0


@pytest.mark.parametrize(
    "ids, vectors, message",
    [
        (["a"], [[1.0, 2.0]], "Second argument must be a numpy array for vectors."),
        (["a"], np.ones((1, 2)), "vectors must be float32."),
        (np.array([7]), np.ones((1, 2), dtype=np.float64), "vectors must be float32."),
        (["a"], np.ones((1, 2), dtype=">f4"), "vectors must be float32."),
        (["a"], np.array([["x", "y"]]), "vectors must be float32."),
        (["a"], np.ones(2, dtype=F32), "Expected a 2D array."),
        (["a"], np.ones((1, 2, 1), dtype=F32), "Expected a 2D array."),
        (np.array([[1], [2]]), np.ones((2, 2), dtype=F32), "ids array must be 1D."),
        ("a", np.ones((1, 2), dtype=F32),
         "Invalid argument types. Expected a list of dicts for single arg mode, (list[str], "
         "float32 np.ndarray) or (int32/int64 np.ndarray, float32 np.ndarray) for two-arg mode."),
        (["a", 3], np.ones((2, 2), dtype=F32),
         "Item IDs must be of type `str`; the ID at index 1 is of type int."),
        (["a", "b"], np.ones((3, 2), dtype=F32), "Mismatch between the number of vectors and IDs."),
        (["a"], np.ones((1, 0), dtype=F32), "Vectors cannot have dimension 0."),
    ],
)
def test_two_argument_refusals(index, ids, vectors, message):
    with pytest.raises(ValueError) as failure:
        index.upsert(ids, vectors)
    assert str(failure.value) == message
    assert index.get_num_vectors() == 0


def test_dimension_is_fixed_by_the_first_upsert(index):
    index.upsert(["a"], np.ones((1, 3), dtype=F32))
    assert index.dimension == 3
    with pytest.raises(ValueError) as failure:
        index.upsert([{"id": "b", "vector": [1.0, 2.0, 3.0, 4.0]}])
    assert str(failure.value) == (
        "The dimension of the vectors provided (4) doesn't match the index configuration (3).")


def test_failure_on_a_deleted_index_is_a_value_error(index):
    index.delete_index()
    with pytest.raises(ValueError, match="^Not connected to any index"):
        index.upsert(["a"], np.ones((1, 2), dtype=F32))


def stored_vectors(index, ids):
    return np.array([item["vector"] for item in index.get(ids, include=["vector"])], dtype=F32)


def misaligned(values):
    """A float32 array whose buffer starts one byte past an aligned address."""
    raw = np.zeros(values.size * 4 + 1, dtype=np.uint8)
    view = np.frombuffer(raw.data, dtype=F32, count=values.size, offset=1).reshape(values.shape)
    view[...] = values
    assert view.ctypes.data % 4 != 0
    return view


@pytest.mark.parametrize(
    "make",
    [
        lambda v: v,
        lambda v: np.asfortranarray(v),
        lambda v: np.ascontiguousarray(np.repeat(v, 2, axis=1))[:, ::2],  # strided columns
        lambda v: np.ascontiguousarray(v[::-1])[::-1],                    # negative stride
        lambda v: np.ascontiguousarray(v.T).T,                             # transposed view
        misaligned,
    ],
    ids=["c-order", "fortran", "strided", "reversed", "transposed", "misaligned"],
)
def test_float32_layouts_are_read_by_value(index, make):
    values = np.arange(24, dtype=F32).reshape(6, 4) / 7
    ids = [f"id{i}" for i in range(6)]
    index.upsert(ids, make(values))
    np.testing.assert_array_equal(stored_vectors(index, ids), values)


@pytest.mark.parametrize(
    "rows",
    [
        [[1, 2, 3], [4.5, 5, 6]],                                  # ints and floats
        [(1, 2, 3), [4.5, 5, 6]],                                  # tuples
        [np.array([1, 2, 3], dtype=np.int64), np.array([4.5, 5, 6])],  # arrays of any number type
        [np.array([1, 0, 2, 0, 3, 0], dtype=F32)[::2],
         [np.float64(4.5), np.int32(5), 6]],                       # strided array, NumPy scalars
    ],
)
def test_rows_of_any_number_type_are_converted(index, rows):
    index.upsert([{"id": "a", "vector": rows[0]}, {"id": "b", "vector": rows[1]}])
    np.testing.assert_allclose(stored_vectors(index, ["a", "b"]), [[1, 2, 3], [4.5, 5, 6]])


def test_numpy_ids_become_their_str(index):
    index.upsert(np.array([7, 42], dtype=np.int64), np.ones((2, 2), dtype=F32))
    index.upsert(np.array(["x", "y"]), np.ones((2, 2), dtype=F32))
    assert sorted(index.list_ids()) == ["42", "7", "x", "y"]


def test_items_round_trip_with_contents_and_metadata(index):
    index.upsert([
        {"id": "a", "vector": [1.0, 0.0], "contents": b"\x00\xffraw", "metadata": {"n": 1}},
        {"id": "b", "vector": [0.0, 1.0], "contents": "héllo", "metadata": None},
        {"id": "c", "vector": [1.0, 1.0], "metadata": ["list", 2.5, None]},
    ])
    assert index.get(["a", "b", "c"], include=["contents", "metadata"]) == [
        {"id": "a", "contents": b"\x00\xffraw", "metadata": {"n": 1}},
        {"id": "b", "contents": "héllo".encode(), "metadata": {}},
        {"id": "c", "contents": b"", "metadata": ["list", 2.5, None]},
    ]


def test_upserting_an_id_again_replaces_the_item(index):
    index.upsert([{"id": "a", "vector": [1.0, 0.0], "contents": b"old", "metadata": {"v": 1}}])
    index.upsert(["a"], np.array([[0.0, 2.0]], dtype=F32))
    assert index.get(["a"]) == [{"id": "a", "vector": [0.0, 2.0], "contents": b"", "metadata": {}}]


def test_a_list_changed_by_a_number_conversion_is_not_read_past_its_end(index):
    row = [1.0, 2.0, 3.0]

    class Shrinking:
        def __float__(self):
            row.clear()
            return 0.5

    row.insert(1, Shrinking())
    with pytest.raises(ValueError, match="changed while it was being read"):
        index.upsert([{"id": "a", "vector": row}])
