"""Stored indexes shared by several processes, and what a crash or a server restart leaves behind,
over PostgreSQL (the test server) and the local file store. The other processes run
store_worker.py."""
import json
from pathlib import Path
import random
import subprocess
import sys
import time
import uuid

import numpy as np
import pytest

import zorvexdb_lite as zv
from private_postgres import PrivatePostgres
from store_worker import DIMENSION, KEY, client_for, ids_of, vectors_of

WORKER = Path(__file__).with_name("store_worker.py")


@pytest.fixture(params=[pytest.param("postgres", marks=pytest.mark.server), "sqlite"])
def location(request, tmp_path):
    if request.param == "postgres":
        suffix = uuid.uuid4().hex[:12]
        return {"kind": "postgres", "dsn": request.getfixturevalue("postgres_dsn"),
                "data": f"zv_mp_data_{suffix}", "config": f"zv_mp_config_{suffix}"}
    return {"kind": "sqlite", "path": str(tmp_path / "indexes.db")}


def start(location, command, name, *args):
    return subprocess.Popen([sys.executable, str(WORKER), json.dumps(location), command, name,
                             *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


def finish(worker):
    out, err = worker.communicate(timeout=600)
    assert worker.returncode == 0, err
    return out


def create(location, name="shared"):
    return client_for(location).create_index(name, KEY, zv.IndexIVFFlat(DIMENSION))


def upsert(index, numbers):
    index.upsert(ids_of(numbers), vectors_of(numbers))


def expect_holds(index, numbers, probe_all=False):
    """Every numbered item comes back by get, with its vector, and as the first answer to a query
    for its own vector."""
    numbers = list(numbers)
    got = index.get(ids_of(numbers), include=["vector"])
    assert [item["id"] for item in got] == ids_of(numbers)
    np.testing.assert_array_equal(np.array([item["vector"] for item in got]), vectors_of(numbers))
    n_probes = index.n_lists if probe_all else None
    for begin in range(0, len(numbers), 1000):
        chunk = numbers[begin:begin + 1000]
        results = index.query(vectors_of(chunk), top_k=1, n_probes=n_probes)
        assert [row[0]["id"] for row in results] == ids_of(chunk)


def test_another_process_loads_the_index_and_answers_alike(location):
    index = create(location)
    upsert(index, range(10_000))
    queries = list(range(0, 10_000, 250))
    expected = [[hit["id"] for hit in row] for row in index.query(vectors_of(queries), top_k=3)]
    assert [row[0] for row in expected] == ids_of(queries)
    assert json.loads(finish(start(location, "query", "shared", 0, 10_000)))[::250] == expected

    index.train()
    trained = [[hit["id"] for hit in row] for row in index.query(vectors_of(queries), top_k=3)]
    assert [row[0] for row in trained] == ids_of(queries)
    assert json.loads(finish(start(location, "query", "shared", 0, 10_000)))[::250] == trained


def test_four_processes_upsert_into_one_index_at_once(location):
    create(location)
    workers = [start(location, "upsert", "shared", w * 5000, 5000, 500) for w in range(4)]
    for worker in workers:
        finish(worker)
    index = client_for(location).load_index("shared", KEY)
    assert index.get_num_vectors() == 20_000
    expect_holds(index, range(20_000))


def test_training_in_one_process_while_another_upserts(location):
    upsert(create(location), range(10_000))
    trainer = start(location, "train", "shared")
    writer = start(location, "upsert", "shared", 10_000, 5000, 250)
    finish(trainer)
    finish(writer)
    index = client_for(location).load_index("shared", KEY)
    assert index.is_trained()
    # A batch whose entries race the training's switch is filed again by its writer (it cannot
    # tell whether the training's last catch-up read them): at most one batch of 250 twice.
    assert 15_000 <= index.get_num_vectors() <= 15_250
    # Every item is filed where a query for its own vector looks first.
    expect_holds(index, range(15_000))


def test_writer_killed_mid_upsert_loses_nothing_acknowledged(location):
    create(location)
    writer = start(location, "upsert", "shared", 0, 1_000_000, 4000)
    acked = -1
    while acked < 8000:  # a few batches in: the kill lands inside a later one
        line = writer.stdout.readline()
        assert line.startswith("acked "), writer.stderr.read()
        acked = int(line.split()[1])
    time.sleep(random.uniform(0.0, 0.1))
    writer.kill()
    writer.wait()
    acked = max([acked] + [int(line.split()[1]) for line in writer.stdout.read().splitlines()])

    index = client_for(location).load_index("shared", KEY)
    expect_holds(index, range(acked + 1))
    assert index.get_num_vectors() >= acked + 1
    upsert(index, range(2_000_000, 2_001_000))
    expect_holds(client_for(location).load_index("shared", KEY),
                 list(range(0, acked + 1, 7)) + list(range(2_000_000, 2_001_000)))


def test_one_of_several_processes_creating_a_name_wins_and_fixes_its_dimension(location):
    at = time.monotonic_ns() + 3_000_000_000  # every process loaded and waiting by then
    creators = [start(location, "create", "race", at) for _ in range(6)]
    outcomes = sorted(finish(creator).strip() for creator in creators)
    assert outcomes == ["ValueError: Failed to create index: Index name race already exists"] * 5 \
        + ["created"]

    # Their first upserts fix the dimension: half bring 8, half 12, at once.
    at = time.monotonic_ns() + 3_000_000_000
    dimensions = [8, 12] * 3
    writers = [start(location, "upsert-dimension", "race", at, d, 50) for d in dimensions]
    outcomes = [finish(writer).strip() for writer in writers]
    index = client_for(location).load_index("race", KEY)
    fixed = index.dimension
    other = 20 - fixed
    assert fixed in (8, 12)
    for dimension, outcome in zip(dimensions, outcomes):
        assert outcome == "stored" if dimension == fixed else outcome == (
            f"ValueError: The dimension of the vectors provided ({other}) doesn't match the "
            f"index configuration ({fixed}).")
    assert index.get_num_vectors() == 3 * 50
    assert {item_id.split("-")[0] for item_id in index.list_ids()} == {f"d{fixed}"}


@pytest.fixture
def private_postgres():
    try:
        server = PrivatePostgres()
    except RuntimeError as e:
        pytest.fail(str(e))
    yield server
    server.stop()


@pytest.mark.server
def test_server_restart_between_two_operations(private_postgres):
    location = {"kind": "postgres", "dsn": private_postgres.dsn, "data": "zv_data",
                "config": "zv_config"}
    client = client_for(location)
    index = client.create_index("shared", KEY, zv.IndexIVFFlat(DIMENSION))
    upsert(index, range(500))
    private_postgres.pg_ctl("restart")
    upsert(index, range(500, 1000))
    expect_holds(index, range(1000))
    private_postgres.pg_ctl("restart")
    assert client.list_indexes() == ["shared"]
    expect_holds(client.load_index("shared", KEY), range(1000))
