"""Hostile input at the module's surface: strict arguments, and no key or user data in any
exception (its text or its chain) or log line."""
import decimal
import fractions
import os
import pathlib
import subprocess
import sys
import threading
from types import SimpleNamespace

import numpy as np
import pytest

import zorvexdb_lite as zv
from hostile_worker import KEY, SECRET, VECTOR_VALUE, exception_text, leaks

WORKER = pathlib.Path(__file__).with_name("hostile_worker.py")


@pytest.fixture
def surface(tmp_path):
    """A cosine index in a SQLite file holding one item, with every log line going to a file."""
    logger = zv.Logger.instance()
    log_file = tmp_path / "zv.log"
    logger.configure("info", True, str(log_file))
    store = zv.DBConfig("sqlite", connection_string=str(tmp_path / "hostile.db"))
    client = zv.Client("api-key", store, store, store)
    index = client.create_index("docs", KEY, zv.IndexIVFFlat(2), metric="cosine", logger=logger)
    index.upsert([{"id": "seed", "vector": [1.0, 2.0], "metadata": {"g": 1}}])
    yield SimpleNamespace(client=client, index=index, logger=logger, log_file=log_file,
                          tmp=tmp_path)
    logger.configure("error")


def pg(dsn):
    location = zv.DBConfig("postgres", "t", dsn)
    return zv.Client("api-key", location, location, location)


# (case, call, the exception it must raise). Every argument that could carry something secret
# carries a planted one: the key, ids, metadata, filter values, vectors, passwords, paths.
WRONG_CALLS = [
    # 1. the key next to a wrongly typed argument
    ("negative cache size", lambda s: s.client.create_index("i", KEY, max_cache_size=-1), TypeError),
    ("cache size 2**64", lambda s: s.client.create_index("i", KEY, max_cache_size=2**64), TypeError),
    ("logger not a Logger", lambda s: s.client.create_index("i", KEY, logger="x"), TypeError),
    ("metric not a str", lambda s: s.client.create_index("i", KEY, metric=5), TypeError),
    ("name None", lambda s: s.client.create_index(None, KEY), TypeError),
    ("load with bad logger", lambda s: s.client.load_index("docs", KEY, logger="x"), TypeError),
    ("key as list, bad cache", lambda s: s.client.create_index("i", list(KEY), max_cache_size=-1),
     TypeError),
    ("unknown keyword", lambda s: s.client.create_index("i", KEY, colour=SECRET), TypeError),
    # One location serves all three when the others are left out; none at all is no call.
    ("client missing a location", lambda s: zv.Client(SECRET), TypeError),
    # 2. user data: ids, metadata, filter values, vectors, connection strings
    ("include as a str", lambda s: s.index.get([SECRET], include="vector"), TypeError),
    ("negative top_k", lambda s: s.index.query([[1, 2]], top_k=-1, filters={"dx": SECRET}),
     TypeError),
    ("metadata not UTF-8", lambda s: s.index.upsert(
        [{"id": SECRET, "vector": [1, 2], "metadata": {"ssn": SECRET + "\ud800"}}]), ValueError),
    ("filter value not UTF-8", lambda s: s.index.query([[1, 2]], filters={"g": SECRET + "\ud800"}),
     ValueError),
    ("vector of another dimension", lambda s: s.index.upsert(
        [{"id": SECRET, "vector": [VECTOR_VALUE, 1, 2]}]), ValueError),
    ("query of another dimension", lambda s: s.index.query([[VECTOR_VALUE, 1, 2]]), ValueError),
    ("query array of rank 3", lambda s: s.index.query(np.full((2, 2, 2), VECTOR_VALUE)), TypeError),
    ("vectors not float32", lambda s: s.index.upsert([SECRET], np.full((1, 2), VECTOR_VALUE)),
     ValueError),
    ("unparseable connection string", lambda s: pg(SECRET).create_index("i", KEY),
     zv.StoreError),
    ("refused connection", lambda s: pg(
        f"host=127.0.0.1 port=1 connect_timeout=2 password={SECRET}").list_indexes(),
     zv.StoreError),
    ("refused URI", lambda s: pg(f"postgresql://user:{SECRET}@127.0.0.1:1/db").create_index(
        "i", KEY), zv.StoreError),
    # 4. accepted where it should be refused
    ("bytes ids for get", lambda s: s.index.get([SECRET.encode()]), TypeError),
    ("bytes ids for delete", lambda s: s.index.delete([SECRET.encode()]), TypeError),
    ("mixed ids for delete", lambda s: s.index.delete([SECRET, 5]), TypeError),
    ("bytes index name", lambda s: s.client.create_index(SECRET.encode(), KEY), TypeError),
    ("bytes upsert id", lambda s: s.index.upsert([{"id": SECRET.encode(), "vector": [1, 2]}]),
     ValueError),
    ("key of floats", lambda s: s.client.load_index("docs", [b + 0.5 for b in KEY]), ValueError),
    ("key of float32", lambda s: s.client.load_index(
        "docs", np.array(list(KEY), dtype=np.float32) + 0.9), ValueError),
    ("key of Fractions", lambda s: s.client.load_index(
        "docs", [fractions.Fraction(b) for b in KEY]), ValueError),
    ("key of Decimals", lambda s: s.client.load_index(
        "docs", [decimal.Decimal(b) for b in KEY]), ValueError),
    ("key of bools", lambda s: s.client.load_index("docs", [True] * 32), ValueError),
    ("key of str", lambda s: s.client.load_index("docs", KEY.decode()), ValueError),
    ("NUL in a file path", lambda s: zv.DBConfig(
        "sqlite", connection_string=f"{s.tmp}/good\x00{SECRET}.db"), ValueError),
    ("NUL in a table name", lambda s: zv.DBConfig("sqlite", f"t\x00{SECRET}", "x.db"), ValueError),
    ("NUL in an index name", lambda s: s.client.create_index(f"i\x00{SECRET}", KEY), ValueError),
    ("NUL in the log file", lambda s: s.logger.configure("info", True, f"x\x00{SECRET}"),
     ValueError),
    ("NUL in the working dir", lambda s: zv.set_working_dir(f"d\x00{SECRET}"), ValueError),
    ("id twice in one upsert", lambda s: s.index.upsert(
        [{"id": SECRET, "vector": [VECTOR_VALUE, 1]}, {"id": SECRET, "vector": [1, 2]}]),
     ValueError),
    ("zero vector on cosine", lambda s: s.index.upsert([{"id": SECRET, "vector": [0, 0]}]),
     ValueError),
    ("subnormal vector on cosine", lambda s: s.index.upsert([{"id": SECRET, "vector": [1e-45, 0]}]),
     ValueError),
    ("huge query on cosine", lambda s: s.index.query([[3.4e38, 3.4e38]]), ValueError),
    ("$in without a list", lambda s: s.index.query([[1, 2]], filters={"g": {"$in": SECRET}}),
     ValueError),
    ("$nin without a list", lambda s: s.index.query([[1, 2]], filters={"g": {"$nin": 5}}),
     ValueError),
    ("unknown operator in an unread branch", lambda s: s.index.query(
        [[1, 2]], filters={"$and": [{"missing": 1}, {"g": {"$bogus": SECRET}}]}), ValueError),
    ("unknown operator in a read branch", lambda s: s.index.query(
        [[1, 2]], filters={"$and": [{"g": {"$bogus": SECRET}}, {"missing": 1}]}), ValueError),
    ("$exists not a bool", lambda s: s.index.query([[1, 2]], filters={"g": {"$exists": "yes"}}),
     ValueError),
    ("$regex that does not compile", lambda s: s.index.query(
        [[1, 2]], filters={"g": {"$regex": "((" + SECRET}}), ValueError),
    ("$type of no type", lambda s: s.index.query([[1, 2]], filters={"g": {"$type": SECRET}}),
     ValueError),
    ("endless training", lambda s: s.index.train(max_iters=2**63), ValueError),
    ("empty training batches", lambda s: s.index.train(batch_size=0), ValueError),
]


@pytest.mark.parametrize("call,kind", [case[1:] for case in WRONG_CALLS],
                         ids=[case[0] for case in WRONG_CALLS])
def test_wrong_calls_are_refused_without_showing_secrets(surface, capfd, call, kind):
    with pytest.raises(kind) as raised:
        call(surface)
    assert leaks(exception_text(raised.value)) == [], exception_text(raised.value)
    assert "Invoked with" not in str(raised.value)
    streams = capfd.readouterr()
    logged = surface.log_file.read_text() if surface.log_file.exists() else ""
    for where, text in (("log file", logged), ("stdout", streams.out), ("stderr", streams.err)):
        assert leaks(text) == [], f"{where}: {text}"


def test_a_signature_mismatch_names_parameters_and_given_types(surface):
    with pytest.raises(TypeError) as raised:
        surface.client.create_index("i", KEY, max_cache_size=-1)
    message = str(raised.value)
    assert "create_index(): incompatible function arguments" in message
    assert "max_cache_size: " in message and "index_key: " in message
    assert "Given argument types: (str, bytes, max_cache_size: int)" in message


def test_refused_arguments_change_nothing(surface):
    """Duplicates, zero vectors and bytes ids leave the index as it was."""
    index = surface.index
    for refused in ([{"id": "a", "vector": [1, 2]}, {"id": "a", "vector": [2, 1]}],
                    [{"id": "z", "vector": [0, 0]}]):
        with pytest.raises(ValueError):
            index.upsert(refused)
    with pytest.raises(TypeError):
        index.delete([b"seed"])
    assert index.get_num_vectors() == 1
    assert sorted(index.list_ids()) == ["seed"]


def test_strict_forms_that_stay_accepted(surface):
    """Integer arrays, bytearrays and tuples still give keys, arrays of str ids; zero vectors suit
    euclidean."""
    for key in (np.frombuffer(KEY, dtype=np.uint8), bytearray(KEY), tuple(KEY),
                [np.int64(b) for b in KEY]):
        assert surface.client.load_index("docs", key).get(["seed"], include=[]) == [{"id": "seed"}]
    assert surface.index.get(np.array(["seed"]), include=[]) == [{"id": "seed"}]
    flat = surface.client.create_index("flat", KEY, zv.IndexIVFFlat(2), metric="euclidean")
    flat.upsert([{"id": "origin", "vector": [0, 0]}])
    assert flat.query([[0, 0]], top_k=1)[0]["id"] == "origin"


def test_filters_are_validated_whole_before_evaluation(surface):
    """The same refusal whichever branch an evaluation would have reached first."""
    for filters in ({"$or": [{"g": 1}, {"g": {"$bogus": 1}}]},
                    {"$or": [{"g": {"$bogus": 1}}, {"g": 1}]},
                    {"$not": {"g": {"$in": 1}}}, {"$nor": [{"g": {"$exists": 1}}]}):
        with pytest.raises(ValueError):
            surface.index.query([[1, 2]], filters=filters)
    assert surface.index.query([[1, 2]], filters={"g": {"$in": [1]}})[0]["id"] == "seed"
    assert surface.index.query([[1, 2]], filters={"g": {"$exists": True}})[0]["id"] == "seed"


@pytest.mark.parametrize("seed", [11, 12, 13, 14])
def test_seeded_hostile_calls(tmp_path, seed):
    """Each seed: 600 random hostile calls in a process of its own (a crash cannot take pytest
    down, and names the seed and case); none may raise another kind or show a secret."""
    run = subprocess.run([sys.executable, str(WORKER), str(seed), "600", str(tmp_path)],
                         capture_output=True, text=True, timeout=600,
                         env={**os.environ, "PYTHONPATH": str(WORKER.parent)})
    last = [line for line in run.stdout.splitlines() if line.startswith(("CASE", "FAIL"))][-1:]
    assert run.returncode == 0 and "DONE" in run.stdout, (
        f"seed {seed} stopped at {last} (exit {run.returncode}): {run.stderr[-2000:]}")
    assert leaks(run.stdout) == [] and leaks(run.stderr) == [], f"seed {seed} logged a secret"


def test_an_array_changed_during_an_upsert_is_checked_as_it_is_stored(memory_client):
    """Another thread flips one value of the caller's array between 1 and NaN while upserts run:
    each upsert checks and stores one snapshot, so it is refused or stores finite vectors only."""
    index = memory_client.create_index("race", KEY, zv.IndexIVFFlat(32))
    vectors = np.ones((2000, 32), dtype=np.float32)
    stop = threading.Event()

    def flip():
        while not stop.is_set():
            vectors[-1, -1] = np.nan
            vectors[-1, -1] = 1.0

    flipper = threading.Thread(target=flip)
    flipper.start()
    stored = []
    try:
        for round_ in range(40):
            ids = [f"r{round_}-{i}" for i in range(len(vectors))]
            try:
                index.upsert(ids, vectors)
                stored.append(ids[-1])
            except ValueError as refused:
                assert "NaN or infinite" in str(refused)
    finally:
        stop.set()
        flipper.join()
    for item in index.get(stored, include=["vector"]):
        assert np.isfinite(item["vector"]).all(), item["id"]
