"""Index objects that outlive their index, store failures as StoreError, and objects in a forked
child: on a SQLite file and on PostgreSQL."""
import os
import uuid

import numpy as np
import pytest

import zorvexdb_lite as zv

KEY = bytes(range(1, 33))
OTHER_KEY = bytes(range(2, 34))


@pytest.fixture(params=["sqlite", "postgres"])
def new_client(request, tmp_path):
    """Makes Clients over one shared location: each call is another process's view of it."""
    if request.param == "sqlite":
        location = zv.DBConfig("sqlite", connection_string=str(tmp_path / "shared.db"))
        return lambda: zv.Client("api-key", location, location, location)
    dsn = request.getfixturevalue("postgres_dsn")
    suffix = uuid.uuid4().hex[:12]
    data = zv.DBConfig("postgres", f"zv_py_stale_d_{suffix}", dsn)
    config = zv.DBConfig("postgres", f"zv_py_stale_c_{suffix}", dsn)
    return lambda: zv.Client("api-key", data, config, data)


def vectors(n, dimension, start=0.0):
    return np.arange(start, start + n * dimension, dtype=np.float32).reshape(n, dimension) + 1


STALE_OPERATIONS = {
    "upsert": lambda h: h.upsert(["stale"], vectors(1, 4)),
    "get": lambda h: h.get(["n0"]),
    "delete": lambda h: h.delete(["n0"]),
    "query": lambda h: h.query(vectors(1, 4), top_k=1),
    "list_ids": lambda h: h.list_ids(),
    "get_num_vectors": lambda h: h.get_num_vectors(),
    "train": lambda h: h.train(),
    "delete_index": lambda h: h.delete_index(),
}


@pytest.mark.parametrize("new_key", [KEY, OTHER_KEY], ids=["same key", "another key"])
def test_a_handle_of_a_deleted_index_refuses_everything_and_spares_its_successor(new_client,
                                                                                  new_key):
    h1 = new_client().create_index("v", KEY, zv.IndexIVFFlat(4))
    h1.upsert(["old"], vectors(1, 4))
    h2 = new_client().load_index("v", KEY)
    h1.delete_index()
    # Deleted, nothing in its place yet: h2 must not write into the void either.
    with pytest.raises(RuntimeError, match="deleted"):
        h2.upsert(["stale"], vectors(1, 4))

    successor = new_client().create_index("v", new_key, zv.IndexIVFFlat(8))
    successor.upsert(["n0", "n1"], vectors(2, 8, start=100))
    for name, operation in STALE_OPERATIONS.items():
        with pytest.raises(RuntimeError, match="deleted") as refused:
            operation(h2)
        assert not isinstance(refused.value, zv.StoreError), name

    assert successor.get(["stale"]) == []
    stored = successor.get(["n0", "n1"], include=["vector"])
    assert [item["vector"] for item in stored] == vectors(2, 8, start=100).tolist()
    assert sorted(new_client().load_index("v", new_key).list_ids()) == ["n0", "n1"]


def test_handles_of_a_live_index_keep_working(new_client):
    h1 = new_client().create_index("v", KEY, zv.IndexIVFFlat(4))
    h2 = new_client().load_index("v", KEY)
    h1.upsert(["a"], vectors(1, 4))
    h2.upsert(["b"], vectors(1, 4, start=10))
    assert sorted(h1.list_ids()) == ["a", "b"]
    h2.delete_index()
    with pytest.raises(RuntimeError, match="deleted"):
        h1.get(["a"])


def test_store_failures_raise_store_error(tmp_path, postgres_dsn):
    assert issubclass(zv.StoreError, RuntimeError)
    (tmp_path / "folder.db").mkdir()
    unusable = zv.DBConfig("sqlite", connection_string=str(tmp_path / "folder.db"))
    with pytest.raises(zv.StoreError, match="it is a folder"):
        zv.Client("api-key", unusable, unusable, unusable).create_index("i", KEY)
    missing = zv.DBConfig("postgres", "zv_py_no_such_table", postgres_dsn)
    with pytest.raises(zv.StoreError, match="^Failed to execute query: "):
        zv.Client("api-key", missing, missing, missing).list_indexes()


def run_in_child(operation):
    """Runs `operation` in a forked child; returns what the child reports: the name of the
    exception it raised, or "ok"."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read_end)
        try:
            operation()
            outcome = "ok"
        except BaseException as error:  # noqa: BLE001 - reported to the parent
            outcome = f"{type(error).__name__}: {error}"
        os.write(write_end, outcome.encode())
        os._exit(0)
    os.close(write_end)
    with os.fdopen(read_end) as pipe:
        outcome = pipe.read()
    os.waitpid(pid, 0)
    return outcome


def test_an_index_used_after_fork_fails_clearly_and_leaves_the_parent_working(new_client):
    index = new_client().create_index("forked", KEY, zv.IndexIVFFlat(4))
    index.upsert(["a"], vectors(1, 4))
    outcome = run_in_child(lambda: index.get(["a"]))
    assert outcome.startswith("StoreError: ") and "another process" in outcome
    # The child neither used nor closed the parent's connection.
    index.upsert(["b"], vectors(1, 4, start=5))
    assert sorted(index.list_ids()) == ["a", "b"]
