"""query's include words beyond distance and metadata ("vector", "contents"), max_distance, and
the refusal of words that do not exist."""
import math

import numpy as np
import pytest

from conftest import KEY


@pytest.fixture
def line(store_client):
    """Items on a line, at distances 0, 1, 2, ... from the origin (euclidean)."""
    index = store_client.create_index("line", KEY)
    index.upsert([{"id": f"p{i}", "vector": [float(i), 0.0], "contents": f"point {i}",
                   "metadata": {"i": i}} for i in range(8)])
    return index


def test_vectors_and_contents_come_with_the_results(line):
    hits = line.query([[0.0, 0.0]], top_k=3, include=["distance", "vector", "contents"])
    assert hits == [
        {"id": f"p{i}", "distance": float(i), "metadata": {}, "vector": [float(i), 0.0],
         "contents": f"point {i}".encode()} for i in range(3)]
    rows = line.query([[0.0, 0.0], [7.0, 0.0]], top_k=2, include=["vector"], vectors_as="numpy")
    assert [[h["id"] for h in row] for row in rows] == [["p0", "p1"], ["p7", "p6"]]
    assert all(h["vector"].dtype == np.float32 for row in rows for h in row)
    np.testing.assert_array_equal(rows[1][1]["vector"], [6.0, 0.0])


@pytest.mark.parametrize(
    "max_distance, top_k, expected",
    [(2.5, 8, 3), (2.0, 8, 3), (2.5, 2, 2), (0.0, 8, 1), (100.0, 5, 5), (math.inf, 8, 8)],
)
def test_max_distance_drops_what_lies_beyond_and_top_k_stays_the_cap(line, max_distance, top_k,
                                                                    expected):
    hits = line.query([[0.0, 0.0]], top_k=top_k, max_distance=max_distance)
    assert [h["id"] for h in hits] == [f"p{i}" for i in range(expected)]
    # Per query, each against its own distances.
    both = line.query([[0.0, 0.0], [7.0, 0.0]], top_k=top_k, max_distance=max_distance)
    assert [len(row) for row in both] == [expected, expected]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"include": ["distance", "vectors"]}, "^Unknown include word at index 1 "),
        ({"max_distance": -1.0}, "^max_distance must be a number of 0 or more"),
        ({"max_distance": math.nan}, "^max_distance must be a number of 0 or more"),
        ({"vectors_as": "tuple"}, "^vectors_as must be 'list' or 'numpy'"),
    ],
)
def test_bad_query_arguments_are_refused(line, kwargs, message):
    with pytest.raises(ValueError, match=message):
        line.query([[0.0, 0.0]], **kwargs)
