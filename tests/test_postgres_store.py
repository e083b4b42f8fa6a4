"""Indexes kept in PostgreSQL, from Python: listed, loaded and deleted exactly (the test server)."""
import uuid

import numpy as np
import pytest

import zorvexdb_lite as zv

pytestmark = pytest.mark.server

KEY = bytes(range(1, 33))
HOSTILE = "x'); DROP TABLE t; --"


@pytest.fixture
def tables():
    # Tables of this test's own; the test database is thrown away after the run.
    suffix = uuid.uuid4().hex[:12]
    return f"zv_py_data_{suffix}", f"zv_py_config_{suffix}"


@pytest.fixture
def client(postgres_dsn, tables):
    data = zv.DBConfig("postgres", tables[0], postgres_dsn)
    config = zv.DBConfig("postgres", tables[1], postgres_dsn)
    return zv.Client("api-key", data, config, data, 0, False)


def test_indexes_are_listed_loaded_and_deleted_exactly(client, tables):
    for name in ["abc", "ab", HOSTILE]:
        client.create_index(name, KEY)
    assert client.list_indexes() == ["ab", "abc", HOSTILE]
    # A name aimed at the very tables the indexes live in: stored as a name, run as nothing.
    aimed = f"x'); DROP TABLE {tables[0]}, {tables[1]}; --"
    client.create_index(aimed, KEY).upsert(["kept"], np.ones((1, 4), dtype=np.float32))
    client.load_index("abc", KEY).upsert(["a"], np.zeros((1, 4), dtype=np.float32))
    assert client.load_index(aimed, KEY).get(["kept"], include=[])[0]["id"] == "kept"
    assert client.load_index("abc", KEY).get(["a"], include=[])[0]["id"] == "a"
    client.load_index(aimed, KEY).delete_index()

    loaded = client.load_index(HOSTILE, KEY)
    assert loaded.index_name() == HOSTILE
    client.load_index("ab", KEY).delete_index()
    assert client.list_indexes() == ["abc", HOSTILE]
    assert client.load_index("abc", KEY).index_name() == "abc"
    with pytest.raises(RuntimeError, match="^Index name 'ab.cei' does not exist in Postgres.$"):
        client.load_index("ab", KEY)


def test_wrong_key_fails_at_load(client):
    client.create_index("idx", KEY)
    with pytest.raises(RuntimeError, match="[Dd]ecrypt"):
        client.load_index("idx", bytes(32 * [9]))


def test_listing_reports_the_real_failure(postgres_dsn):
    missing = zv.DBConfig("postgres", "zv_py_no_such_table", postgres_dsn)
    client = zv.Client("api-key", missing, missing, missing, 0, False)
    with pytest.raises(zv.StoreError, match='^Failed to execute query: .*"zv_py_no_such_table" does not exist'):
        client.list_indexes()
    refused = zv.DBConfig("postgres", "t", "host=127.0.0.1 port=1 password=CanaryPw9")
    client = zv.Client("api-key", refused, refused, refused, 0, False)
    with pytest.raises(zv.StoreError, match="^Failed to connect to PostgreSQL: ") as failure:
        client.list_indexes()
    assert "CanaryPw9" not in str(failure.value)


def test_a_table_name_with_a_quote_is_refused_by_every_operation(postgres_dsn):
    quoted = zv.DBConfig("postgres", "zv_py_t'x", postgres_dsn)
    client = zv.Client("api-key", quoted, quoted, quoted, 0, False)
    refusal = ("Invalid table name 'zv_py_t'x': use 1 to 63 letters, digits and underscores, not "
               "starting with a digit")
    for operation in (lambda: client.create_index("idx", KEY),
                      lambda: client.load_index("idx", KEY), client.list_indexes):
        with pytest.raises((ValueError, RuntimeError)) as refused:
            operation()
        assert str(refused.value).endswith(refusal)
