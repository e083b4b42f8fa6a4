"""Indexes kept in a local database file: created in one process, loaded in another."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import zorvexdb_lite as zv

KEY = bytes(range(1, 33))


@pytest.fixture
def working_dir(tmp_path):
    zv.set_working_dir(str(tmp_path))
    yield tmp_path
    zv.set_working_dir("")


def file_client(path="indexes/zorvex.db"):
    location = zv.DBConfig("sqlite", connection_string=path)
    return zv.Client("api-key", location, location, location)


def run_python(code, cwd):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def test_index_outlives_the_process_that_created_it(working_dir, tmp_path_factory):
    client = file_client()
    client.create_index("docs", KEY, zv.IndexIVFFlat(8), metric="cosine")
    client.create_index("notes", KEY)
    assert (working_dir / "indexes" / "zorvex.db").is_file()
    assert client.list_indexes() == ["docs", "notes"]

    # Another process, started elsewhere, finds the file through its absolute path.
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    loaded = run_python(f"""
        import zorvexdb_lite as zv
        location = zv.DBConfig("sqlite", connection_string={str(working_dir / "indexes" / "zorvex.db")!r})
        client = zv.Client("api-key", location, location, location)
        index = client.load_index("docs", {KEY!r})
        print(client.list_indexes(), index.dimension, index.metric)
        try:
            client.load_index("docs", bytes(32 * [9]))
        except RuntimeError as error:
            print("wrong key:", error)
    """, cwd=elsewhere)
    assert loaded.returncode == 0, loaded.stderr
    assert loaded.stdout.splitlines() == [
        "['docs', 'notes'] 8 cosine",
        "wrong key: Failed to decrypt 1 ciphertexts",
    ]
    assert not any(elsewhere.iterdir())

    client.load_index("docs", KEY).delete_index()
    assert client.list_indexes() == ["notes"]


def test_sqlite_and_memory_do_not_mix(working_dir, capfd):
    with pytest.raises(ValueError, match="^sqlite and memory locations cannot be mixed"):
        zv.Client("k", zv.DBConfig("sqlite", connection_string="a.db"), zv.DBConfig("memory"),
                  zv.DBConfig("memory"))
    assert "[ERROR] Exception in Client: sqlite and memory" in capfd.readouterr().err
    assert not any(working_dir.iterdir())


def test_unusable_files_are_refused_untouched(working_dir):
    (working_dir / "notes.db").write_text("not a database")
    client = file_client("notes.db")
    with pytest.raises(zv.StoreError, match="file is not a database"):
        client.create_index("docs", KEY)
    with pytest.raises(zv.StoreError, match="file is not a database"):
        client.list_indexes()
    assert (working_dir / "notes.db").read_text() == "not a database"


def test_loading_an_index_that_is_not_there_creates_nothing(working_dir):
    missing = r"^Index name 'docs.cei' does not exist in .*zorvex\.db\.$"
    with pytest.raises(RuntimeError, match=missing):
        file_client("absent/zorvex.db").load_index("docs", KEY)
    assert not any(working_dir.iterdir())

    # A file holding other indexes keeps them, and gains nothing.
    client = file_client("zorvex.db")
    client.create_index("notes", KEY).upsert(["a"], np.ones((1, 4), dtype=np.float32))
    with pytest.raises(RuntimeError, match="^Index name 'docs.cei' does not exist in "):
        client.load_index("docs", KEY)
    assert client.list_indexes() == ["notes"]
    assert [item["id"] for item in client.load_index("notes", KEY).get(["a"])] == ["a"]
