"""The index key stays out of every repr, log line and exception message the module produces."""
import base64

import numpy as np
import pytest

import zorvexdb_lite as zv

KEY = b"SECRET-INDEX-KEY-0123456789abcde"


def spellings(key):
    """The ways a key could be written out; half a key is as telling as the whole."""
    half = key[:16]
    return [
        half.decode("latin-1"),
        half.hex(),
        half.hex().upper(),
        base64.b64encode(key)[:20].decode(),
        repr(half)[2:-1],
        str(list(key[:6]))[1:-1],
        ",".join(str(b) for b in key[:6]),
    ]


def assert_no_key(where, text):
    for spelling in spellings(KEY):
        assert spelling not in text, f"the key spelled {spelling!r} in the {where}: {text!r}"


def test_reprs_logs_and_errors_never_show_the_key(tmp_path):
    logger = zv.Logger.instance()
    log_file = tmp_path / "zv.log"
    logger.configure("info", True, str(log_file))
    try:
        file = zv.DBConfig("sqlite", connection_string=str(tmp_path / "keys.db"))
        client = zv.Client("api-key", file, file, file)
        index = client.create_index("secrecy", KEY, zv.IndexIVFFlat(4), logger=logger)
        index.upsert(["a", "b"], np.arange(8, dtype=np.float32).reshape(2, 4))
        index.query([[0, 1, 2, 3]], top_k=1)
        shown = {
            "client repr": repr(client),
            "index repr": repr(index),
            "index str": str(index),
            "location repr": repr(file),
        }
        failures = [
            lambda: client.create_index("secrecy", KEY, logger=logger),
            lambda: client.load_index("secrecy", KEY[:31] + b"?", logger=logger),
            lambda: client.load_index("secrecy", KEY[:31], logger=logger),
            lambda: client.load_index("secrecy", list(KEY[:31]) + [300], logger=logger),
            lambda: index.query([[0, 1]], top_k=1),
            lambda: index.query([[0, 1, 2, 3]], filters={"$bad": 1}),
        ]
        for i, fail in enumerate(failures):
            with pytest.raises(Exception) as raised:
                fail()
            shown[f"exception {i}"] = str(raised.value)
        loaded = client.load_index("secrecy", KEY, logger=logger)
        shown["loaded index repr"] = repr(loaded)
        loaded.delete_index()
    finally:
        logger.configure("error")
    shown["log"] = log_file.read_text()
    assert "Index successfully created" in shown["log"]  # the log did record the session
    for where, text in shown.items():
        assert_no_key(where, text)
