"""index.verify() and client.verify_index(): a healthy index (trained or not, with deletes and
rewrites, while another object writes) has no problems; an index damaged on purpose through its
stores' rows names every damage by kind, and no message names an item."""
import sys
import threading
import uuid

import numpy as np
import pytest

import zorvexdb_lite as zv
import store_rows
from conftest import KEY

COUNTS = ["items", "lists", "entries", "dead_entries", "unreadable_records", "misplaced_records",
          "unreadable_contents", "misplaced_contents", "orphan_contents", "unlisted_items",
          "missing_entries", "entries_above_counters", "summary_fields", "unreadable_summaries",
          "uncovered_items"]


def items(n, start=0, dim=4, seed=0, tag=None):
    vectors = np.random.default_rng(seed).normal(size=(n, dim)).astype(np.float32)
    return [{"id": f"item-{start + i}", "vector": vectors[i].tolist(),
             "metadata": {"n": start + i, "tag": tag or ("even" if i % 2 == 0 else "odd")},
             "contents": f"contents of {start + i}"} for i in range(n)]


def kinds(report):
    return {problem["kind"] for problem in report["problems"]}


def assert_healthy(report):
    assert report["ok"] and report["problems"] == [], report["problems"]
    assert set(COUNTS) <= set(report)
    for name in COUNTS[4:12] + ["unreadable_summaries", "uncovered_items"]:
        assert report[name] == 0, name


def test_a_new_index_verifies_with_nothing_in_it(store_client):
    report = store_client.create_index(f"v{uuid.uuid4().hex[:8]}", KEY).verify()
    assert_healthy(report)
    assert (report["items"], report["entries"]) == (0, 0)


def test_an_untrained_index_with_deletes_and_rewrites_is_healthy(store_client):
    index = store_client.create_index(f"v{uuid.uuid4().hex[:8]}", KEY)
    index.upsert(items(30))
    index.delete([f"item-{i}" for i in range(5)])
    rewritten = items(5, start=10, seed=9)
    for item in rewritten:
        item["metadata"]["tag"] = "rewritten"
    index.upsert(rewritten)
    report = index.verify()
    assert_healthy(report)
    assert (report["items"], report["lists"], report["entries"]) == (25, 1, 35)
    assert report["dead_entries"] == 5  # the deleted items' entries: bookkeeping
    assert report["summary_fields"] == 2


def test_a_trained_index_with_deletes_and_rewrites_is_healthy(store_client):
    n = 10000  # enough to train
    index = store_client.create_index(f"v{uuid.uuid4().hex[:8]}", KEY)
    index.upsert(items(n))
    index.train(n_lists=4)
    assert index.is_trained()
    index.delete([f"item-{i}" for i in range(0, n, 7)])
    index.upsert(items(40, start=100, seed=5))  # rewritten with other vectors: they may move
    index.upsert(items(20, start=n, seed=6))
    report = index.verify(show_progress=True)
    assert_healthy(report)
    deleted = set(range(0, n, 7)) - set(range(100, 140))  # some came back rewritten
    assert report["items"] == n - len(deleted) + 20 and report["lists"] == 4
    assert report["entries"] == n + 60 and report["dead_entries"] == len(deleted)


def test_progress_is_logged_per_tenth_of_each_stage(index, tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the log alone
    index.upsert(items(10000))
    log = tmp_path / "verify.log"
    zv.Logger.instance().configure("info", to_file=True, file_path=str(log))
    try:
        assert index.verify(show_progress=True)["ok"]
    finally:
        zv.Logger.instance().configure("error")
    lines = [line.split("Progress: ", 1)[1] for line in log.read_text().splitlines()
             if "Progress: checking items" in line]
    assert lines == (["checking items started (10000 steps)"] +
                     [f"checking items {p}%" for p in range(10, 100, 10)] +
                     ["checking items done (10000 steps)"])
    assert "item-" not in log.read_text()


def test_verify_index_loads_the_index_by_name(tmp_path):
    client = zv.Client("api-key", zv.DBConfig.from_url(f"sqlite:///{tmp_path}/v.db"))
    client.create_index("docs", KEY).upsert(items(12))
    report = client.verify_index("docs", KEY)
    assert_healthy(report)
    assert report["items"] == 12
    with pytest.raises(RuntimeError, match="decrypt"):
        client.verify_index("docs", bytes(32 * [7]))  # the wrong key opens nothing


# --- Damage, done through the rows of the stores -------------------------------------------------

@pytest.fixture(params=["sqlite", "postgres"])
def damaged(request, tmp_path):
    """An untrained index of 12 items with metadata and contents, opened before its rows are
    damaged (a damaged map would stop it from loading), and the rows of its stores."""
    if request.param == "sqlite":
        path = tmp_path / "store.db"
        client = zv.Client("api-key", zv.DBConfig.from_url(f"sqlite:///{path}"))
        rows = store_rows.SqliteRows(path)
    else:
        table = f"zv_py_{uuid.uuid4().hex[:12]}"
        client = zv.Client("api-key", zv.DBConfig("postgres", table,
                                                  request.getfixturevalue("postgres_dsn")))
        rows = store_rows.PostgresRows(request.getfixturevalue("postgres_dsn"), table)
    index = client.create_index("docs", KEY)
    index.upsert(items(12))
    assert_healthy(index.verify())
    (owner,) = store_rows.owners(rows)
    return index, rows, owner


def flip(rows, row):
    value = bytearray(row.value)
    value[len(value) // 2] ^= 0x01
    rows.write(row, bytes(value))


def swap(rows, a, b):
    rows.write(a, b.value)
    rows.write(b, a.value)


def of(rows, owner, role):
    return store_rows.rows_of(rows, owner, role)


def entries(rows, owner):
    return [r for r in of(rows, owner, store_rows.INDEX) if store_rows.is_entry(r)]


def the_map(rows, owner):
    return [r for r in of(rows, owner, store_rows.INDEX) if r.key == store_rows.MAP_KEY]


DAMAGE = {
    "flip a record": (lambda rows, o: flip(rows, of(rows, o, store_rows.DATA)[3]),
                      {"record_unreadable"}),
    "swap two records": (lambda rows, o: swap(rows, *of(rows, o, store_rows.DATA)[3:5]),
                         {"record_misplaced"}),
    # Its contents stay: a delete removes both.
    "delete a record": (lambda rows, o: rows.delete(of(rows, o, store_rows.DATA)[3]),
                        {"orphan_contents"}),
    "flip contents": (lambda rows, o: flip(rows, of(rows, o, store_rows.ITEMS)[3]),
                      {"contents_unreadable"}),
    "swap two contents": (lambda rows, o: swap(rows, *of(rows, o, store_rows.ITEMS)[3:5]),
                          {"contents_misplaced"}),
    "drop an entry": (lambda rows, o: rows.delete(entries(rows, o)[3]),
                      {"missing_entry", "unlisted_item"}),
    "flip a summary": (lambda rows, o: flip(rows, store_rows.sealed_index_values(rows, o)[0]),
                       {"summary_unreadable"}),
    "delete a summary": (lambda rows, o: rows.delete(store_rows.sealed_index_values(rows, o)[0]),
                         {"summary_incomplete"}),
    "flip the map": (lambda rows, o: flip(rows, the_map(rows, o)[0]), {"map_unreadable"}),
    # Without a map the counters read as zero: every entry lies above one.
    "delete the map": (lambda rows, o: rows.delete(the_map(rows, o)[0]),
                       {"map_missing", "entry_above_counter", "unlisted_item"}),
}


@pytest.mark.parametrize("damage", DAMAGE)
def test_each_damage_is_named_by_kind(damaged, damage):
    index, rows, owner = damaged
    apply, expected = DAMAGE[damage]
    apply(rows, owner)
    report = index.verify()
    assert report["ok"] is False
    assert kinds(report) == expected
    for problem in report["problems"]:
        assert problem["message"] and "item-" not in problem["message"]
        assert "contents of" not in problem["message"] and "even" not in problem["message"]


def test_counts_name_how_much_is_damaged(damaged):
    index, rows, owner = damaged
    records = of(rows, owner, store_rows.DATA)
    flip(rows, records[0])
    swap(rows, records[1], records[2])
    rows.delete(entries(rows, owner)[5])
    report = index.verify()
    assert kinds(report) == {"record_unreadable", "record_misplaced", "missing_entry",
                             "unlisted_item"}
    assert (report["unreadable_records"], report["misplaced_records"]) == (1, 2)
    assert (report["missing_entries"], report["unlisted_items"]) == (1, 1)
    assert report["items"] == 12


# --- Other writers ------------------------------------------------------------------------------

@pytest.mark.parametrize("location", ["sqlite", "postgres"])
def test_verify_while_another_object_writes_rewrites_and_deletes(location, tmp_path, request):
    if location == "sqlite":
        config = zv.DBConfig.from_url(f"sqlite:///{tmp_path}/store.db")
    else:
        config = zv.DBConfig("postgres", f"zv_py_{uuid.uuid4().hex[:12]}",
                             request.getfixturevalue("postgres_dsn"))
    client = zv.Client("api-key", config)
    index = client.create_index("docs", KEY)
    index.upsert(items(200))
    writer = client.load_index("docs", KEY)
    stop = threading.Event()
    failures = []

    def write():
        start = 1000
        try:
            while not stop.is_set():
                writer.upsert(items(50, start=start, seed=start))
                # New metadata values: the summaries must widen for them.
                writer.upsert(items(20, start=0, seed=start, tag=f"round-{start}"))
                writer.delete([f"item-{start - 20 + i}" for i in range(10)])
                start += 50
        except Exception as error:  # reported below, on the test's thread
            failures.append(error)

    thread = threading.Thread(target=write)
    thread.start()
    try:
        reports = [index.verify() for _ in range(3)]
    finally:
        stop.set()
        thread.join()
    assert failures == []
    for report in reports:
        assert_healthy(report)
    assert reports[-1]["items"] >= 200
    assert_healthy(index.verify())


def test_verify_while_another_object_trains(tmp_path):
    client = zv.Client("api-key", zv.DBConfig.from_url(f"sqlite:///{tmp_path}/store.db"))
    index = client.create_index("docs", KEY)
    index.upsert(items(10000))  # enough to train
    trainer = client.load_index("docs", KEY)
    failures = []

    def train():
        try:
            trainer.train(n_lists=8)
        except Exception as error:  # reported below, on the test's thread
            failures.append(error)

    thread = threading.Thread(target=train)
    thread.start()
    reports = []
    try:
        while thread.is_alive() or not reports:
            reports.append(index.verify())
    finally:
        thread.join()
    assert failures == [] and trainer.is_trained()
    for report in reports:
        assert_healthy(report)
        assert report["items"] == 10000
    after = index.verify()
    assert_healthy(after)
    assert (after["lists"], after["entries"]) == (8, 10000)
