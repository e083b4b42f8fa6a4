"""Shared fixtures: the servers that the test command starts (see scripts/test_servers.sh)."""
import os

import pytest


def pytest_configure(config):
    # Registered here rather than in pyproject.toml, so that the tests carry it wherever they are
    # copied (the wheel's test runs them outside the source tree, with `-m "not server"`).
    config.addinivalue_line("markers", "server: needs the PostgreSQL or Redis test server")


@pytest.fixture(scope="session")
def postgres_dsn():
    dsn = os.environ.get("ZV_TEST_POSTGRES")
    if not dsn:
        pytest.fail("ZV_TEST_POSTGRES is not set: run the suite with `make test`")
    return dsn


@pytest.fixture(scope="session")
def redis_address():
    host = os.environ.get("ZV_TEST_REDIS_HOST")
    port = os.environ.get("ZV_TEST_REDIS_PORT")
    if not host or not port:
        pytest.fail("ZV_TEST_REDIS_HOST/PORT are not set: run the suite with `make test`")
    return host, int(port)


KEY = bytes(range(1, 33))


@pytest.fixture
def memory_client():
    import zorvexdb_lite as zv

    memory = zv.DBConfig("memory")
    return zv.Client("api-key", memory, memory, memory)


@pytest.fixture
def index(memory_client):
    """A fresh in-memory index whose dimension the first upsert fixes."""
    return memory_client.create_index("items", KEY)


@pytest.fixture(params=["memory", "sqlite", "postgres"])
def store_client(request, tmp_path):
    """A client over each store an index can live in, one test run per store; PostgreSQL
    tables and SQLite files are this test's own."""
    import uuid

    import zorvexdb_lite as zv

    if request.param == "memory":
        return zv.Client("api-key", zv.DBConfig("memory"))
    if request.param == "sqlite":
        return zv.Client("api-key", zv.DBConfig.from_url(f"sqlite:///{tmp_path}/store.db"))
    dsn = request.getfixturevalue("postgres_dsn")
    table = f"zv_py_{uuid.uuid4().hex[:12]}"
    return zv.Client("api-key", zv.DBConfig("postgres", table, dsn))
