"""DBConfig.from_url and the one-location Client: each URL form, the refusals (which never repeat
a URL's password), and a client opened from one location on each store."""
import numpy as np
import pytest

import zorvexdb_lite as zv
from conftest import KEY


@pytest.mark.parametrize(
    "url, location, table, connection",
    [
        ("memory://", "memory", None, None),
        ("sqlite:///data/vectors.db", "sqlite", None, "data/vectors.db"),
        ("sqlite:////srv/vectors.db?table=docs", "sqlite", "docs", "/srv/vectors.db"),
        ("postgresql://u:pw@db.local:5433/app?table=vecs", "postgres", "vecs",
         "postgresql://u:pw@db.local:5433/app"),
        ("postgres://db/app?sslmode=require&table=t&connect_timeout=5", "postgres", "t",
         "postgres://db/app?sslmode=require&connect_timeout=5"),
        ("redis://cache:6380/2", "redis", None, "host:cache,port:6380,db:2"),
        ("redis://cache", "redis", None, "host:cache,port:6379,db:0"),
        ("rediss://cache:6390/1?table=x", "redis", "x", "host:cache,port:6390,db:1,ssl:true"),
    ],
)
def test_each_url_form(url, location, table, connection):
    config = zv.DBConfig.from_url(url)
    assert (config.location, config.table_name, config.connection_string) == (
        location, table, connection)


@pytest.mark.parametrize(
    "url, message",
    [
        ("mysql://u:hunter2@h/db", "^Unsupported URL scheme 'mysql'"),
        ("hunter2", "^A location URL starts with"),
        ("sqlite://vectors.db", "^A sqlite URL reads sqlite:///path"),
        ("sqlite:///", "names no database file"),
        ("postgresql://u:hunter2@h/db", "needs the table"),
        ("redis://u:hunter2@h:6379/0", "cannot carry a user or password"),
        ("redis://h:port/0", "must be numbers"),
        ("memory://x", "^A memory URL is just memory://"),
        ("sqlite:///f.db?table=", "table parameter is empty"),
    ],
)
def test_bad_urls_are_refused_without_their_secrets(url, message):
    with pytest.raises(ValueError, match=message) as failure:
        zv.DBConfig.from_url(url)
    assert "hunter2" not in str(failure.value)


def test_one_location_serves_all_three_places(tmp_path):
    client = zv.Client("api-key", f"sqlite:///{tmp_path}/one.db")
    assert "sqlite" in repr(client) and "hunter" not in repr(client)
    client.create_index("docs", KEY).upsert(["a"], np.ones((1, 3), dtype=np.float32))
    again = zv.Client("api-key", zv.DBConfig.from_url(f"sqlite:///{tmp_path}/one.db"))
    assert again.list_indexes() == ["docs"]
    assert again.load_index("docs", KEY).list_ids() == ["a"]


def test_one_postgres_location_keeps_configurations_beside_the_items(postgres_dsn):
    import uuid

    table = f"zv_py_{uuid.uuid4().hex[:12]}"
    client = zv.Client("api-key", zv.DBConfig("postgres", table, postgres_dsn))
    client.create_index("docs", KEY).upsert(["a"], np.ones((1, 3), dtype=np.float32))
    # The three-argument form names the tables one location chose.
    explicit = zv.Client("api-key", zv.DBConfig("postgres", table, postgres_dsn),
                         zv.DBConfig("postgres", table + "_config", postgres_dsn),
                         zv.DBConfig("postgres", table, postgres_dsn))
    assert explicit.list_indexes() == ["docs"]
    assert explicit.load_index("docs", KEY).list_ids() == ["a"]


def test_a_location_must_be_a_dbconfig_or_a_url():
    with pytest.raises(TypeError, match="index_location must be a DBConfig or a URL str"):
        zv.Client("api-key", 42)
    with pytest.raises(ValueError, match="Redis locations are not supported"):
        zv.Client("api-key", "redis://localhost:6379/0")
