"""The `zorvexdb` command, run as a user runs it: a separate process over a SQLite file the test
fills through the module. What it prints, its exit status, where it takes the key from, and that
the key shows up neither on its command line nor in its output or log."""
import base64
import json
import os
import pathlib
import subprocess
import sys
import time

import numpy as np
import pytest

import store_rows
import zorvexdb_lite as zv
from conftest import KEY

CLI = [sys.executable, "-m", "zorvexdb_lite"]
KEY_FORMS = [KEY.hex(), KEY.hex().upper(), base64.b64encode(KEY).decode(),
             base64.urlsafe_b64encode(KEY).decode().rstrip("=")]


def run(*args, key=None, env=None, **kwargs):
    environment = {k: v for k, v in os.environ.items() if k != "ZORVEXDB_KEY"}
    if key is not None:
        environment["ZORVEXDB_KEY"] = key
    environment.update(env or {})
    # A session of its own has no terminal: a prompt reads the empty standard input.
    return subprocess.run([*CLI, *args], capture_output=True, text=True, env=environment,
                          stdin=subprocess.DEVNULL, start_new_session=True, timeout=60, **kwargs)


@pytest.fixture
def stored(tmp_path):
    """A SQLite file with two indexes: "docs" (12 items, some with contents) and "empty"."""
    url = f"sqlite:///{tmp_path}/cli.db"
    client = zv.Client("api-key", zv.DBConfig.from_url(url))
    docs = client.create_index("docs", KEY, metric="cosine")
    docs.upsert([{"id": f"d{i}", "vector": [float(i), 1.0, 0.5],
                  "metadata": {"n": i}, "contents": "text" * i} for i in range(12)])
    client.create_index("empty", bytes(range(100, 132)))
    return url, client


def test_indexes_lists_names_as_lines_or_json(stored):
    url, _ = stored
    listed = run("indexes", url)
    assert (listed.returncode, listed.stdout, listed.stderr) == (0, "docs\nempty\n", "")
    as_json = run("--json", "indexes", url)
    assert as_json.returncode == 0 and json.loads(as_json.stdout) == ["docs", "empty"]


@pytest.mark.parametrize("key", KEY_FORMS, ids=["hex", "HEX", "base64", "urlsafe-unpadded"])
def test_stats_with_the_key_from_the_environment(stored, key):
    url, client = stored
    result = run("--json", "stats", url, "docs", key=key)
    assert result.returncode == 0, result.stderr
    expected = client.load_index("docs", KEY).stats()
    assert json.loads(result.stdout) == expected
    assert expected["items"] == 12 and expected["bytes"]["contents"] > 0


def test_stats_as_text_names_every_value(stored):
    url, _ = stored
    result = run("stats", url, "docs", key=KEY.hex())
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(": ", 1) for line in result.stdout.splitlines())
    assert (lines["items"], lines["dimension"], lines["metric"]) == ("12", "3", "cosine")
    assert lines["embedding_model"] == "-" and int(lines["bytes.records"]) > 0
    assert "list_sizes.median" in lines and "cache.hits" in lines


@pytest.mark.parametrize("content", [KEY, KEY.hex().encode() + b"\n",
                                     base64.b64encode(KEY) + b"\n"], ids=["raw", "hex", "base64"])
def test_stats_with_a_key_file(stored, tmp_path, content):
    url, _ = stored
    key_file = tmp_path / "key"
    key_file.write_bytes(content)
    key_file.chmod(0o600)
    result = run("--json", "stats", url, "docs", "--key-file", str(key_file))
    assert (result.returncode, result.stderr) == (0, "")
    assert json.loads(result.stdout)["items"] == 12
    # The environment comes first: a wrong key there is used, and refused.
    other = run("stats", url, "docs", "--key-file", str(key_file), key=bytes(32 * [7]).hex())
    assert other.returncode == 1


def test_a_key_file_others_can_read_is_used_with_a_warning(stored, tmp_path):
    url, _ = stored
    key_file = tmp_path / "key"
    key_file.write_text(KEY.hex())
    key_file.chmod(0o644)
    result = run("stats", url, "docs", "--key-file", str(key_file))
    assert result.returncode == 0 and "can be read by other users" in result.stderr


@pytest.mark.parametrize("args, key, status, says", [
    # Problems the storage or the index reports: 1.
    (["stats", "{url}", "docs"], bytes(32 * [7]).hex(), 1, ""),                 # the wrong key
    (["stats", "{url}", "missing"], KEY.hex(), 1, "does not exist"),
    (["stats", "{url}", "docs", "--key-file", "/nonexistent/key"], None, 1, "key file"),
    # Usage errors: 2.
    (["stats", "{url}", "docs"], KEY.hex()[:-2], 2, "64 hex digits or as base64"),
    (["stats", "{url}", "docs"], "not a key at all", 2, "64 hex digits or as base64"),
    (["stats", "{url}", "docs"], None, 2, "no key"),                            # stdin is empty
    (["indexes", "memory://"], None, 2, "memory://"),
    (["indexes", "ftp://host/x"], None, 2, ""),
    (["stats", "{url}"], None, 2, "NAME"),
    ([], None, 2, "COMMAND"),
    (["frobnicate"], None, 2, "invalid choice"),
    (["verify", "{url}", "docs"], bytes(32 * [7]).hex(), 1, ""),                # the wrong key
    (["rotate-key", "{url}", "docs"], KEY.hex(), 2, "ZORVEXDB_NEW_KEY"),        # no new key
    (["copy", "{url}", "docs", "memory://"], KEY.hex(), 2, "memory://"),
    (["copy", "{url}", "docs", "{url}"], KEY.hex(), 1, "already exists"),
    (["copy", "{url}", "docs"], KEY.hex(), 2, "TO"),
    (["indexes", "{url}", "--verbose"], None, 2, "unrecognized arguments: --verbose"),
])
def test_exit_status_and_message(stored, args, key, status, says):
    url, _ = stored
    result = run(*[a.format(url=url) for a in args], key=key)
    assert result.returncode == status, result.stderr
    assert says in result.stderr and result.stdout == ""
    assert result.stderr.strip(), "a failure says why"
    if key:
        assert key not in result.stderr  # not even a malformed key is echoed


def test_verify_prints_the_report_and_exits_with_1_on_a_problem(stored):
    url, _ = stored
    healthy = run("verify", url, "docs", key=KEY.hex())
    assert (healthy.returncode, healthy.stderr) == (0, "")
    lines = healthy.stdout.splitlines()
    assert lines[0] == "ok" and "items: 12" in lines and "dead_entries: 0" in lines

    rows = store_rows.SqliteRows(url[len("sqlite:///"):])
    (owner,) = store_rows.owners(rows)
    record = store_rows.rows_of(rows, owner, store_rows.DATA)[0]
    rows.write(record, record.value[:-1] + bytes([record.value[-1] ^ 1]))
    damaged = run("verify", url, "docs", key=KEY.hex())
    assert damaged.returncode == 1
    assert damaged.stdout.splitlines()[0] == "problems found"
    assert "problem record_unreadable: 1 item record does not open" in damaged.stdout
    as_json = run("--json", "verify", url, "docs", key=KEY.hex())
    assert as_json.returncode == 1
    assert json.loads(as_json.stdout)["unreadable_records"] == 1


def test_help_says_where_the_key_comes_from_and_why_not_argv():
    result = run("--help")
    assert result.returncode == 0
    for words in ["ZORVEXDB_KEY", "--key-file", "prompt", "visible to every user"]:
        assert words in result.stdout


def test_the_console_script_is_installed():
    script = pathlib.Path(sys.executable).with_name("zorvexdb")
    result = subprocess.run([str(script), "indexes", "memory://"], capture_output=True, text=True,
                            stdin=subprocess.DEVNULL, start_new_session=True, timeout=60)
    assert result.returncode == 2 and "memory://" in result.stderr


def cmdline(pid):
    return pathlib.Path(f"/proc/{pid}/cmdline").read_bytes()


def key_traces():
    """Every form the key could leak in, as bytes."""
    return [KEY, KEY.hex().encode(), KEY.hex().upper().encode(), base64.b64encode(KEY),
            base64.urlsafe_b64encode(KEY).rstrip(b"=")]


def assert_no_key(*texts):
    for text in texts:
        data = text if isinstance(text, bytes) else text.encode()
        for trace in key_traces():
            assert trace not in data


def test_key_typed_at_the_prompt_is_nowhere_to_be_seen(stored, tmp_path):
    url, _ = stored
    log = tmp_path / "cli.log"
    environment = {k: v for k, v in os.environ.items() if k != "ZORVEXDB_KEY"}
    # A session of its own has no terminal, so the prompt reads standard input.
    process = subprocess.Popen([*CLI, "--json", "--log-file", str(log), "stats", url, "docs"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=environment, start_new_session=True)
    try:
        prompt = b""
        while b"Index key" not in prompt:  # waits at the prompt
            chunk = process.stderr.read1(256)
            assert chunk, "the command ended before it asked for the key"
            prompt += chunk
        waiting = cmdline(process.pid)
        assert b"stats" in waiting
        stdout, stderr = process.communicate(KEY.hex().encode() + b"\n", timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, stderr
    assert json.loads(stdout)["items"] == 12
    assert "Stats" in log.read_text()  # the module logged at level info
    assert_no_key(waiting, stdout, stderr, prompt, log.read_bytes())


def test_key_read_from_a_pipe_is_not_on_the_command_line(stored, tmp_path):
    url, _ = stored
    fifo = tmp_path / "key.fifo"
    os.mkfifo(fifo, 0o600)
    log = tmp_path / "cli.log"
    environment = {k: v for k, v in os.environ.items() if k != "ZORVEXDB_KEY"}
    process = subprocess.Popen([*CLI, "--log-file", str(log), "stats", url, "docs",
                                "--key-file", str(fifo)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment)
    try:
        # The pipe opens for writing only once the command has opened it to read the key: from
        # then on it waits for the key, alive.
        while True:
            assert process.poll() is None, "the command ended before it read the key"
            try:
                writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:  # no reader yet
                time.sleep(0.05)
        waiting = cmdline(process.pid)
        assert str(fifo).encode() in waiting
        os.write(writer, KEY.hex().encode())
        os.close(writer)
        stdout, stderr = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, stderr
    assert b"items: 12" in stdout
    assert_no_key(waiting, stdout, stderr, log.read_bytes())


def test_key_from_the_environment_stays_out_of_output_and_log(stored, tmp_path):
    url, _ = stored
    log = tmp_path / "cli.log"
    for key in KEY_FORMS:
        result = run("--json", "--log-file", str(log), "stats", url, "docs", key=key)
        assert result.returncode == 0, result.stderr
        assert_no_key(result.stdout, result.stderr)
    # A wrong key fails; its message and the log name no key either.
    wrong = bytes(32 * [7])
    result = run("--log-file", str(log), "stats", url, "docs", key=wrong.hex())
    assert result.returncode == 1 and wrong.hex() not in result.stderr
    text = log.read_bytes()
    assert b"Stats" in text and wrong.hex().encode() not in text
    assert_no_key(text)


def test_copy_export_and_rotate_key(stored, tmp_path):
    url, client = stored
    ids = [f"d{i}" for i in range(12)]
    before = client.load_index("docs", KEY).get(ids, include=["vector", "metadata", "contents"])
    new_key = bytes(range(50, 82))
    new_key_env = {"ZORVEXDB_NEW_KEY": new_key.hex()}

    other = f"sqlite:///{tmp_path}/other.db"
    copied = run("--json", "copy", url, "docs", other, "--new-name", "docs2", key=KEY.hex(),
                 env=new_key_env)
    assert copied.returncode == 0, copied.stderr
    assert json.loads(copied.stdout) == {"name": "docs2", "to": other, "items": 12}
    copy = zv.Client("api-key", zv.DBConfig.from_url(other)).load_index("docs2", new_key)
    assert copy.get(ids, include=["vector", "metadata", "contents"]) == before

    backup = tmp_path / "backup.db"
    exported = run("export", url, "docs", str(backup), key=KEY.hex())
    assert exported.returncode == 0, exported.stderr
    restored = zv.Client("api-key", zv.DBConfig.from_url(f"sqlite:///{backup}"))
    assert restored.load_index("docs", KEY).get(ids, include=["vector", "metadata",
                                                               "contents"]) == before

    rotated = run("rotate-key", url, "docs", key=KEY.hex(), env=new_key_env)
    assert rotated.returncode == 0, rotated.stderr
    assert run("stats", url, "docs", key=KEY.hex()).returncode == 1
    after = run("--json", "stats", url, "docs", key=new_key.hex())
    assert after.returncode == 0 and json.loads(after.stdout)["items"] == 12
    for result in (copied, exported, rotated, after):
        assert KEY.hex() not in result.stdout + result.stderr
        assert new_key.hex() not in result.stdout + result.stderr
