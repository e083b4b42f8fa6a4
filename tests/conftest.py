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
