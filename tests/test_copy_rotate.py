"""Copying an index between stores, names and keys, and rotating its key: what the copy answers,
what objects holding an old key see, writers racing a rotation, and rotations killed part way."""
import json
import sqlite3
import subprocess
import sys
import uuid
from pathlib import Path

import numpy as np
import pytest

import zorvexdb_lite as zv

from store_worker import DIMENSION, KEY, client_for, ids_of, vectors_of

NEW_KEY = bytes(range(40, 72))
THIRD_KEY = bytes(range(100, 132))
HERE = Path(__file__).parent
ROTATED = "index key was rotated"


class Place:
    """One location of a given kind: its clients, and how the worker processes reach it."""

    def __init__(self, kind, tmp_path, request):
        self.kind = kind
        if kind == "memory":
            self.location = None
        elif kind == "sqlite":
            self.location = {"kind": "sqlite", "path": str(tmp_path / f"{uuid.uuid4().hex}.db")}
        else:
            dsn = request.getfixturevalue("postgres_dsn")
            suffix = uuid.uuid4().hex[:12]
            self.location = {"kind": "postgres", "dsn": dsn, "data": f"zv_py_cp_d_{suffix}",
                             "config": f"zv_py_cp_c_{suffix}"}

    def client(self):
        if self.location is None:
            return zv.Client("api-key", zv.DBConfig("memory"))
        return client_for(self.location)

    def to(self):
        """The DBConfig copy_index writes to (its configuration goes beside it)."""
        if self.location is None:
            return zv.DBConfig("memory")
        if self.kind == "sqlite":
            return zv.DBConfig("sqlite", connection_string=self.location["path"])
        return zv.DBConfig("postgres", self.location["data"], self.location["dsn"])


def make_place(kind, tmp_path, request):
    if kind == "postgres":
        # copy_to puts the configuration in the index table's name + "_config".
        place = Place(kind, tmp_path, request)
        place.location["config"] = place.location["data"] + "_config"
        return place
    return Place(kind, tmp_path, request)


def new_index(kind, tmp_path, request):
    """A place of the kind, a client over it, and an empty index "docs" under KEY there."""
    if kind == "postgres":
        request.applymarker(pytest.mark.server)
    place = make_place(kind, tmp_path, request)
    client = place.client()
    return place, client, client.create_index("docs", KEY, zv.IndexIVFFlat(DIMENSION))


def fill(index, count=10100, trained=True):
    """Items with vectors, metadata and contents, some deleted and some rewritten afterwards."""
    numbers = range(count)
    index.upsert([{"id": i, "vector": v, "metadata": {"group": n % 3, "n": n},
                   "contents": f"text {n}".encode()}
                  for n, i, v in zip(numbers, ids_of(numbers), vectors_of(numbers).tolist())])
    if trained:
        index.train(n_lists=4)
    index.delete(ids_of(range(0, count, 10)))
    index.update(ids_of([1, 2]), metadata=[{"group": 7}, {"group": 7}])
    return [i for n, i in zip(numbers, ids_of(numbers)) if n % 10 != 0]


def answers(index):
    """Everything a user sees: stored ids, every item in full, and plain and filtered queries."""
    ids = sorted(index.list_ids())
    queries = vectors_of(range(5000, 5006))
    plain = index.query(queries, top_k=5, n_probes=4)
    filtered = index.query(queries, top_k=5, n_probes=4, filters={"group": {"$in": [1, 7]}})
    strip = lambda rows: [[(hit["id"], round(hit["distance"], 4)) for hit in row] for row in rows]
    return ids, index.get(ids), strip(plain), strip(filtered)


def rows_by_owner(path):
    """Rows per store identity in every keyed table of a SQLite file."""
    counts = {}
    with sqlite3.connect(path) as db:
        names = [name for (name,) in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        tables = [name for name in names
                  if "owner" in [column[1] for column in db.execute(f"PRAGMA table_info({name})")]]
        for table in tables:
            for owner, count in db.execute(f"SELECT owner, COUNT(*) FROM {table} GROUP BY owner"):
                counts[(table, owner)] = count
    return counts


PAIRS = [(a, b) for a in ("memory", "sqlite", "postgres") for b in ("memory", "sqlite", "postgres")]


@pytest.mark.parametrize("source_kind, dest_kind", PAIRS, ids=[f"{a}->{b}" for a, b in PAIRS])
def test_a_copy_answers_as_its_source_in_every_pair_of_stores(tmp_path, request, source_kind,
                                                              dest_kind):
    source_place, source_client, source = new_index(source_kind, tmp_path, request)
    kept = fill(source)
    expected = answers(source)
    assert expected[0] == sorted(kept)

    if dest_kind == "postgres":
        request.applymarker(pytest.mark.server)
    dest_place = make_place(dest_kind, tmp_path, request)
    if source_kind == "memory":
        copy = source.copy_to(dest_place.to(), new_name="copy", new_key=NEW_KEY)
    else:
        copy = source_client.copy_index("docs", KEY, dest_place.to(), new_name="copy",
                                        new_key=NEW_KEY)
    assert answers(copy) == expected
    assert copy.is_trained() and copy.n_lists == 4
    if dest_kind != "memory":
        reopened = dest_place.client().load_index("copy", NEW_KEY)
        assert answers(reopened) == expected
        # The copy is an index of its own: writes to it leave the source alone.
        reopened.upsert(ids_of([20000]), vectors_of([20000]))
        assert source.get(ids_of([20000])) == []
    assert answers(source) == expected


def test_a_copy_refuses_a_taken_name_and_leaves_it_alone(tmp_path, request):
    place, client, source = new_index("sqlite", tmp_path, request)
    fill(source, trained=False)
    other = client.create_index("taken", NEW_KEY, zv.IndexIVFFlat(DIMENSION))
    other.upsert(ids_of([7]), vectors_of([7]))
    for name, key in [("taken", NEW_KEY), ("taken", KEY), ("docs", KEY), ("docs", NEW_KEY)]:
        with pytest.raises(RuntimeError, match="already exists"):
            client.copy_index("docs", KEY, place.to(), new_name=name, new_key=key)
    assert client.load_index("taken", NEW_KEY).list_ids() == ids_of([7])
    assert sorted(client.load_index("docs", KEY).list_ids()) == sorted(source.list_ids())


def test_a_backup_to_a_file_restores_under_the_original_name(tmp_path, request):
    place, client, source = new_index("sqlite", tmp_path, request)
    fill(source)
    expected = answers(source)
    backup = zv.DBConfig("sqlite", connection_string=str(tmp_path / "backup.db"))
    client.copy_index("docs", KEY, backup)
    source.delete_index()
    zv.Client("api-key", backup).copy_index("docs", KEY, place.to())
    assert answers(client.load_index("docs", KEY)) == expected


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_rotation_keeps_every_answer_and_retires_the_old_key(tmp_path, request, kind):
    place, client, index = new_index(kind, tmp_path, request)
    fill(index)
    expected = answers(index)
    if kind == "memory":
        index.rotate_key(NEW_KEY)
        assert answers(index) == expected
        return
    old_holder = client.load_index("docs", KEY)
    before = rows_by_owner(place.location["path"]) if kind == "sqlite" else {}
    client.rotate_key("docs", KEY, NEW_KEY)
    assert answers(client.load_index("docs", NEW_KEY)) == expected
    if kind == "sqlite":
        # The old key's rows are gone but for its map record, map version and rotated marker.
        after = rows_by_owner(place.location["path"])
        assert sum(after.get(identity, 0) for identity in before) <= 3
        assert sum(after.values()) > 10000
    # Every call of an object holding the old key says why, and the old key opens nothing.
    for call in (lambda h: h.query(vectors_of([1]), top_k=1), lambda h: h.get(ids_of([3])),
                 lambda h: h.upsert(ids_of([20001]), vectors_of([20001])),
                 lambda h: h.delete(ids_of([3])), lambda h: h.list_ids()):
        with pytest.raises(RuntimeError, match=ROTATED):
            call(old_holder)
    with pytest.raises(RuntimeError, match=ROTATED):
        client.load_index("docs", KEY)
    # An object rotates the index it holds and goes on under the new key; holders of either
    # earlier key are told of the rotation.
    rotated = client.load_index("docs", NEW_KEY)
    new_holder = client.load_index("docs", NEW_KEY)
    rotated.rotate_key(THIRD_KEY)
    rotated.upsert(ids_of([20002]), vectors_of([20002]))
    after = client.load_index("docs", THIRD_KEY)
    assert sorted(after.list_ids()) == sorted(expected[0] + ids_of([20002]))
    for holder in (index, old_holder, new_holder):
        with pytest.raises(RuntimeError, match=ROTATED):
            holder.list_ids()


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_upserts_racing_a_rotation_land_in_the_rotated_index_or_fail(tmp_path, request, kind):
    place, client, index = new_index(kind, tmp_path, request)
    index.upsert(ids_of(range(2000)), vectors_of(range(2000)))
    writer = subprocess.Popen(
        [sys.executable, str(HERE / "store_worker.py"), json.dumps(place.location), "upsert",
         "docs", "100000", "100000", "20"],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)
    acked_before = writer.stdout.readline()
    assert acked_before.startswith("acked"), writer.stderr.read()
    client.rotate_key("docs", KEY, NEW_KEY)
    out, err = writer.communicate(timeout=120)
    # The writer kept writing until the rotation refused it.
    assert writer.returncode != 0 and ROTATED in err, err[-2000:]
    lines = [acked_before] + out.splitlines()
    last = int(lines[-1].split()[1])
    acked = list(range(2000)) + list(range(100000, last + 1))
    rotated = client.load_index("docs", NEW_KEY)
    stored = rotated.get(ids_of(acked), include=["vector"])
    assert [item["id"] for item in stored] == ids_of(acked)
    np.testing.assert_array_equal(np.array([item["vector"] for item in stored], np.float32),
                                  vectors_of(acked))
    hits = rotated.query(vectors_of([last]), top_k=1)
    assert hits[0][0]["id"] == ids_of([last])[0]


# Progress events of a rotation of a stored index (see rotation_worker.py): 1 the copying bar
# opens, 2 it advances, 3 the switching bar opens (copied, source frozen), 4 the marker is stored,
# 5 the key is switched, 6 the old key's rows are retired; 7 is never reached.
KILL_POINTS = [1, 3, 4, 5, 6, 7]


@pytest.mark.parametrize("kill_at", KILL_POINTS)
def test_a_rotation_killed_anywhere_opens_with_one_key_and_finishes_when_called_again(
        tmp_path, request, kill_at):
    place, client, index = new_index("sqlite", tmp_path, request)
    fill(index)
    expected = answers(index)
    del index
    worker = subprocess.run(
        [sys.executable, str(HERE / "rotation_worker.py"), json.dumps(place.location), "docs",
         KEY.hex(), NEW_KEY.hex(), str(kill_at)],
        capture_output=True, text=True, cwd=HERE, timeout=120)
    assert (worker.returncode == -9) == (kill_at < 7), worker.stderr[-2000:]

    opened = []
    for key in (KEY, NEW_KEY):
        try:
            index = client.load_index("docs", key)
        except RuntimeError:
            continue
        opened.append(key)
        assert answers(index) == expected
    assert len(opened) == 1
    assert opened == ([KEY] if kill_at < 5 else [NEW_KEY])

    client.rotate_key("docs", KEY, NEW_KEY)
    assert answers(client.load_index("docs", NEW_KEY)) == expected
    with pytest.raises(RuntimeError, match=ROTATED):
        client.load_index("docs", KEY)
