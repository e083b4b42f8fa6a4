"""Client and the lifecycle of EncryptedIndex, from Python, on the in-memory store."""
import numpy as np
import pytest

import zorvexdb_lite as zv

KEY = bytes(range(1, 33))
ELEMENTS = "index_key elements must be integers from 0 to 255"
NOT_CONNECTED = (
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling "
    "this function."
)


def memory_client(cpu_threads=0, gpu_accelerate=False):
    memory = zv.DBConfig("memory")
    return zv.Client("api-key", memory, memory, memory, cpu_threads, gpu_accelerate)


@pytest.mark.parametrize(
    "threads, gpu, expected_threads, warnings",
    [
        (16, False, 4, ["The Lite edition supports at most 4 CPU threads; 16 were requested, using 4."]),
        (4, False, 4, []),
        (0, True, 0, ["GPU acceleration is not available in the Lite edition; running on the CPU."]),
    ],
)
def test_edition_limits(capfd, threads, gpu, expected_threads, warnings):
    client = memory_client(threads, gpu)
    assert client.get_cpu_threads() == expected_threads
    assert client.is_gpu_enabled() is False
    assert capfd.readouterr().err == "".join(f"[WARNING] {w}\n" for w in warnings)


def test_redis_is_refused(capfd):
    memory = zv.DBConfig("memory")
    with pytest.raises(ValueError, match="^Redis locations are not supported in the Lite edition.$"):
        zv.Client("k", memory, zv.DBConfig("redis"), memory)
    assert "[ERROR] Exception in Client: Redis locations" in capfd.readouterr().err


def test_created_index_describes_itself_and_stays_quiet(capfd):
    client = memory_client()
    index = client.create_index("docs", KEY, zv.IndexIVFFlat(8), metric="cosine")
    assert index.index_name() == "docs"
    assert index.index_type() == "ivfflat"
    assert index.is_trained() is False
    assert (index.n_lists, index.dimension, index.metric) == (1, 8, "cosine")
    assert index.index_config() == {
        "dimension": 8, "metric": "cosine", "index_type": "ivfflat",
        "n_lists": 1, "pq_dim": 0, "pq_bits": 0,
    }
    default = client.create_index("plain", list(KEY))
    assert (default.dimension, default.metric) == (0, "euclidean")
    index.delete_index()
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "key, message",
    [
        (KEY[:31], "index_key must be exactly 32 bytes"),
        (list(KEY) + [0], "index_key must be exactly 32 elements"),
        (np.zeros(31, dtype=np.uint8), "index_key must be exactly 32 elements"),
        (12345, "index_key must be bytes, list, tuple, or array-like object with 32 elements"),
        (bytes(32), "Index key cannot be an empty array."),
        ([1] * 31 + [256], f"{ELEMENTS} (element 31 is out of range)"),
        ((1.5,) * 32, f"{ELEMENTS} (element 0 is of type float)"),
        (np.full(32, -1), f"{ELEMENTS} (element 0 is out of range)"),
    ],
)
def test_bad_keys_are_value_errors(key, message):
    with pytest.raises(ValueError) as failure:
        memory_client().create_index("idx", key)
    assert str(failure.value) == message


def test_array_like_keys_are_accepted():
    client = memory_client()
    assert client.create_index("a", np.arange(1, 33, dtype=np.uint8)).index_name() == "a"
    assert client.create_index("b", tuple(KEY)).index_name() == "b"
    assert client.create_index("c", bytearray(KEY)).index_name() == "c"


def test_create_index_failures_are_value_errors():
    client = memory_client()
    with pytest.raises(ValueError, match="^Invalid distance metric: Cosine$"):
        client.create_index("idx", KEY, metric="Cosine")
    with pytest.raises(ValueError, match="^Index name cannot be longer than 255 characters.$"):
        client.create_index("n" * 256, KEY)
    none = zv.DBConfig("none")
    with pytest.raises(ValueError, match="^Failed to create index: Invalid location for backing store$"):
        zv.Client("k", none, none, none).create_index("idx", KEY)
    with pytest.raises(TypeError):
        client.create_index("idx", KEY, logger="not a logger")


def test_dimension_must_fit_the_stored_configuration():
    client = memory_client()
    widest = client.create_index("widest", KEY, zv.IndexIVFFlat(2**32 - 1))
    assert widest.dimension == 2**32 - 1
    with pytest.raises(ValueError, match="^Failed to create index: A dimension above 4294967295 cannot be stored$"):
        client.create_index("wider", KEY, zv.IndexIVFFlat(2**32))


def test_memory_indexes_cannot_be_loaded_or_listed():
    client = memory_client()
    with pytest.raises(ValueError, match="^Memory location is not supported for loading an existing index.$"):
        client.load_index("", KEY)
    with pytest.raises(ValueError, match="^ListIndexes is only supported for Postgres location in Lite mode.$"):
        client.list_indexes()


def test_dropped_index_refuses_everything():
    index = memory_client().create_index("idx", KEY, logger=zv.Logger.instance())
    index.delete_index()
    assert index.index_name() == ""
    with pytest.raises(RuntimeError, match="^Not connected to any index"):
        index.delete_index()
    for read in (lambda: index.n_lists, lambda: index.metric, index.index_config):
        with pytest.raises(RuntimeError) as failure:
            read()
        assert str(failure.value) == NOT_CONNECTED



def test_reprs_show_what_they_are_and_never_a_secret(capfd):
    secret = "CanaryPw9"
    postgres = zv.DBConfig("postgres", "t", f"postgresql://u:{secret}@127.0.0.1:1/db")
    memory = zv.DBConfig("memory")
    client = zv.Client(f"api-{secret}", memory, memory, postgres, cpu_threads=2)
    assert repr(client) == (
        "Client(index_location=DBConfig('memory'), config_location=DBConfig('memory'), "
        "items_location=DBConfig('postgres', table_name='t', connection_string=<hidden>), "
        "cpu_threads=2)")
    index = memory_client().create_index("docs", KEY, zv.IndexIVFFlat(8), metric="cosine")
    assert repr(index) == (
        "EncryptedIndex(name='docs', index_type='ivfflat', dimension=8, metric='cosine', "
        "n_lists=1, trained=False)")
    index.delete_index()
    assert repr(index) == "EncryptedIndex(deleted)"
    assert capfd.readouterr() == ("", "")  # a deleted index's repr logs nothing


def test_metric_argument_builds_a_fresh_configuration():
    index = memory_client().create_index(
        "idx", KEY, zv.IndexIVFFlat(16), metric="squared_euclidean")
    assert index.index_config() == {
        "dimension": 16, "metric": "squared_euclidean", "index_type": "ivfflat",
        "n_lists": 1, "pq_dim": 0, "pq_bits": 0,
    }


def test_clients_take_the_working_directory_set_before_them():
    try:
        zv.set_working_dir("/srv/zorvex")
        assert repr(memory_client()).endswith(", cpu_threads=0, working_dir='/srv/zorvex')")
        zv.set_working_dir("")  # later clients are built without one
        assert repr(memory_client()).endswith(", cpu_threads=0)")
    finally:
        zv.set_working_dir("")
