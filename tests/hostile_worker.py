"""Runs a seeded stream of hostile calls through the public module, in a process of its own.

Usage: python hostile_worker.py SEED COUNT DIRECTORY

Each case picks a method and draws its arguments from a pool of hostile values (wrong types,
huge and negative numbers, NUL characters, lone surrogates, bytes where str is due, NaN, malformed
filters, planted secrets). A case may succeed or raise one of the module's documented kinds;
anything else, or a planted secret in an exception's text or chain, ends the run with a line
"FAIL <case> <what>". "CASE <n>" is printed before each case, so a crash names its case.
Log lines go to this process's standard streams, which the caller searches for the secrets.
"""
import random
import sys

import numpy as np

import zorvexdb_lite as zv

KEY = b"K3Y-PLANTED-SECRET-0123456789abc"
SECRET = "PLANTED-7f3a9c"
VECTOR_VALUE = 4242.125
ALLOWED = (TypeError, ValueError, RuntimeError, IndexError)


def leaks(text):
    """The planted secrets (and spellings of the key) that `text` shows."""
    marks = [SECRET, str(VECTOR_VALUE), KEY[:12].decode(), KEY[:12].hex(),
             ", ".join(str(b) for b in KEY[:6]), ",".join(str(b) for b in KEY[:6])]
    return [mark for mark in marks if mark in text]


def exception_text(error):
    """str, repr and args of an exception and of every exception in its chain."""
    parts, seen = [], set()
    pending = [error]
    while pending:
        current = pending.pop()
        if current is None or id(current) in seen:
            continue
        seen.add(id(current))
        parts += [str(current), repr(current)] + [repr(arg) for arg in current.args]
        pending += [current.__cause__, current.__context__]
    return "\n".join(parts)


class Unfloatable:
    def __float__(self):
        raise ZeroDivisionError("no float here")


def values(rng):
    """One hostile value."""
    pool = [
        None, True, -1, 0, 7, 2**64, 2**63, -2**63, 1e308, float("nan"), float("inf"), 3.4e38,
        1e-45, "", SECRET, SECRET + "\x00.db", SECRET + "\ud800", SECRET.encode(),
        bytearray(SECRET.encode()), [], [SECRET], [SECRET.encode()], [SECRET, SECRET],
        [[1, 2]], [[VECTOR_VALUE, 1.0]], [[1, 2], [1]], [[SECRET, 1]], [[Unfloatable(), 1]],
        [[0.0, 0.0]], [[3.4e38, 3.4e38]], {}, {"g": SECRET}, {"g": {"$in": SECRET}},
        {"g": {"$nin": 5}}, {"$and": [{"missing": 1}, {"g": {"$bogus": SECRET}}]},
        {"g": {"$exists": SECRET}}, {"g": {"$regex": "((" + SECRET}}, {"g": {"$type": SECRET}},
        {"g": SECRET + "\ud800"}, {"g": float("nan")}, {SECRET: {"$eq": {}}},
        [{"id": SECRET, "vector": [VECTOR_VALUE, 1.0], "metadata": {"m": SECRET + "\ud800"}}],
        [{"id": SECRET, "vector": [VECTOR_VALUE, 1.0]}, {"id": SECRET, "vector": [1.0, 2.0]}],
        [{"id": SECRET.encode(), "vector": [1.0, 2.0]}], [{"id": SECRET}], [{"vector": [1, 2]}],
        [{"id": SECRET, "vector": [0.0, 0.0]}], [{"id": SECRET, "vector": [1.0, 2.0],
                                                  "contents": SECRET + "\ud800"}],
        np.full((1, 2), VECTOR_VALUE, dtype=np.float32), np.zeros((1, 2), dtype=np.float32),
        np.full((2, 2, 2), VECTOR_VALUE), np.array([[SECRET, "x"]]),
        np.array([[1, 2]], dtype=object), np.array([SECRET]), np.full((1, 2), 1.9),
        KEY, list(KEY), [b + 0.5 for b in KEY], np.array(list(KEY), dtype=np.float32),
        [True] * 32, object(), Unfloatable(), ["vector", SECRET], "vector",
    ]
    return pool[rng.randrange(len(pool))]


def call(rng, client, index):
    """One hostile call; returns what it returned (mostly ignored)."""
    target = rng.randrange(10)
    v = lambda: values(rng)  # noqa: E731
    if target == 0:
        return index.upsert(v()) if rng.random() < 0.5 else index.upsert(v(), v())
    if target == 1:
        kwargs = {name: v() for name in ("top_k", "n_probes", "filters", "include", "greedy")
                  if rng.random() < 0.4}
        return index.query(v(), **kwargs)
    if target == 2:
        return index.get(v(), include=v()) if rng.random() < 0.5 else index.get(v())
    if target == 3:
        return index.delete(v())
    if target == 4:
        kwargs = {name: v() for name in ("n_lists", "batch_size", "max_iters", "tolerance")
                  if rng.random() < 0.5}
        return index.train(**kwargs)
    # Names, metric and location words are echoed in some refusals ("Invalid distance metric:
    # cosin"): they are the caller's words, not data, and are drawn without secrets. Model names
    # stay out: loading a model is slow and not the subject here.
    name = lambda: rng.choice(["docs", "new", "", None, b"docs", "x\x00y", 5, "n" * 300])  # noqa
    if target == 5:
        kwargs = {key: v() for key in ("max_cache_size", "logger", "index_config")
                  if rng.random() < 0.3}
        if rng.random() < 0.3:
            kwargs["metric"] = rng.choice([5, None, b"cosine", 2**64, [], "cosine", "Cosine"])
        return client.create_index(name(), v(), **kwargs)
    if target == 6:
        return client.load_index(name(), v(), logger=zv.Logger.instance())
    if target == 7:
        location = rng.choice(["memory", "sqlite", "postgres", "redis", "none", "x", b"memory",
                               None, 5])
        return zv.DBConfig(location, v(), v())
    if target == 8:
        return zv.Client(v(), v(), v(), v())
    # A PostgreSQL location whose password must not show: unparseable, or refused at port 1.
    dsn = rng.choice([SECRET, f"host=127.0.0.1 port=1 connect_timeout=2 password={SECRET}",
                      f"postgresql://user:{SECRET}@127.0.0.1:1/db"])
    location = zv.DBConfig("postgres", "t", dsn)
    remote = zv.Client("api-key", location, location, location)
    operation = rng.choice([lambda: remote.create_index("i", KEY), remote.list_indexes,
                            lambda: remote.load_index("i", KEY)])
    return operation()


def main():
    seed, count, directory = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    rng = random.Random(seed)
    zv.Logger.instance().configure("info")
    store = zv.DBConfig("sqlite", connection_string=f"{directory}/hostile.db")
    client = zv.Client("api-key", store, store, store)
    index = client.create_index("docs", KEY, zv.IndexIVFFlat(2), metric="cosine",
                                logger=zv.Logger.instance())
    index.upsert([{"id": "seed", "vector": [1.0, 2.0], "metadata": {"g": 1}}])
    for case in range(count):
        print(f"CASE {case}", flush=True)
        try:
            call(rng, client, index)
        except ALLOWED as error:
            shown = leaks(exception_text(error))
            if shown:
                print(f"FAIL {case} {type(error).__name__} shows {shown}", flush=True)
                sys.exit(1)
        except Exception as error:  # noqa: BLE001 - any other kind is the finding
            print(f"FAIL {case} raised {type(error).__name__}", flush=True)
            sys.exit(1)
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
