"""Deleting an index leaves nothing of it in its stores: after delete_index the SQLite file or the
PostgreSQL tables hold exactly what they held before the index was created (another index beside
it untouched), also after trainings and after a training killed half-way."""
import os
import signal
import subprocess
import sys
import textwrap
import time
import uuid

import numpy as np
import pytest

import zorvexdb_lite as zv
import store_rows
from conftest import KEY

OTHER_KEY = bytes(range(40, 72))


def items(n, start=0, dim=8, seed=0):
    vectors = np.random.default_rng(seed).normal(size=(n, dim)).astype(np.float32)
    return [{"id": f"item-{start + i}", "vector": vectors[i].tolist(),
             "metadata": {"n": start + i}, "contents": f"contents of {start + i}"}
            for i in range(n)]


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    """The location (as the arguments of TRAIN_UNTIL_KILLED), a client over it, its rows, and an
    index "keep" already in it."""
    if request.param == "sqlite":
        path = tmp_path / "store.db"
        location = [f"sqlite:///{path}", ""]
        config = zv.DBConfig.from_url(location[0])
        rows = store_rows.SqliteRows(path)
    else:
        dsn = request.getfixturevalue("postgres_dsn")
        location = [dsn, f"zv_py_{uuid.uuid4().hex[:12]}"]
        config = zv.DBConfig("postgres", location[1], dsn)
        rows = store_rows.PostgresRows(dsn, location[1])
    client = zv.Client("api-key", config)
    client.create_index("keep", OTHER_KEY).upsert(items(30, seed=3))
    return location, client, rows


def snapshot(rows):
    return ({(r.table, r.owner, r.key, r.value) for r in rows.rows()}, sorted(rows.config_names()))


def test_deleting_a_trained_index_leaves_nothing_of_it(store):
    _, client, rows = store
    before = snapshot(rows)
    index = client.create_index("gone", KEY)
    index.upsert(items(10000))  # enough to train
    index.train(n_lists=4)
    index.delete([f"item-{i}" for i in range(0, 10000, 3)])
    index.upsert(items(4000, start=10000, seed=1))  # enough to train again
    index.train(n_lists=8)  # a second epoch, and the first one's leftovers cleared at its switch
    assert index.n_lists == 8
    index.upsert(items(10, start=1000, seed=2))
    assert snapshot(rows) != before
    index.delete_index()
    assert snapshot(rows) == before
    assert client.list_indexes() == ["keep"]
    assert client.load_index("keep", OTHER_KEY).stats()["items"] == 30


TRAIN_UNTIL_KILLED = textwrap.dedent("""
    import sys
    import zorvexdb_lite as zv
    config = zv.DBConfig.from_url(sys.argv[1]) if sys.argv[1].startswith("sqlite") else \\
        zv.DBConfig("postgres", sys.argv[2], sys.argv[1])
    zv.Logger.instance().configure("info", to_file=True, file_path=sys.argv[3])
    index = zv.Client("api-key", config).load_index("gone", bytes(range(1, 33)),
                                                    logger=zv.Logger.instance())
    index.train(n_lists=16)
""")


def test_deleting_removes_what_a_killed_training_left(store, tmp_path):
    location, client, rows = store
    before = snapshot(rows)
    kept = store_rows.owners(rows)
    index = client.create_index("gone", KEY)
    index.upsert(items(20000, dim=8))
    (owner,) = [o for o in store_rows.owners(rows) if o not in kept]
    sealed_before = len(store_rows.sealed_index_values(rows, owner))

    log = tmp_path / "train.log"
    child = subprocess.Popen([sys.executable, "-c", TRAIN_UNTIL_KILLED, *location, str(log)],
                             start_new_session=True)
    try:
        # The new centroids are stored before the items are filed under them.
        deadline = time.monotonic() + 120
        while "Re-quantizing" not in (log.read_text() if log.exists() else ""):
            assert child.poll() is None and time.monotonic() < deadline, "training never filed"
            time.sleep(0.01)
        os.kill(child.pid, signal.SIGKILL)
    finally:
        child.wait()
    assert len(store_rows.sealed_index_values(rows, owner)) > sealed_before  # it left something

    index.delete_index()
    assert snapshot(rows) == before
