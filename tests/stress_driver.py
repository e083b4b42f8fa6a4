"""The model-based stress run: several processes (threads on the memory store) upsert, delete,
train and query one index at once, each logging every operation with its start and end time
(time.monotonic_ns, one clock for every process on Linux) and what it returned. A checker then
replays the logs against a model of what each id holds and names every promise that was broken.

Standalone:  python tests/stress_driver.py --store sqlite --seconds 60 --seed 7
(PostgreSQL starts a server of its own and needs ZV_TEST_PG_BIN, which `make test` and
`make stress` set.) A seed fixes every random choice (operations, ids, vectors, when to train,
kill and restart); the interleaving of the processes is the machine's, so a seed makes a failure
likely to recur rather than certain.

The model is exact: a read is judged only when a write that returned before the read began is
the last one to its id and no other write to that id overlaps it or the read. Writers own disjoint
id ranges, so their own reads are nearly always decidable; a few shared ids are written by
everyone and judged by the same window rule. Writes that failed or were in flight at a kill may
or may not have happened: they only make windows undecidable.
"""
import argparse
from dataclasses import dataclass, field
import functools
import json
import os
from pathlib import Path
import random
import shlex
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable, Optional

import numpy as np

import zorvexdb_lite as zv

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from store_worker import client_for  # noqa: E402

KEY = bytes(range(7, 39))
NAME = "stress"
DIMENSION = 8
CENTRES = 32
GENERATIONS = 4          # an upsert writes one of these vectors per id
ALL_PROBES = 1 << 16     # capped by the index to its list count: every list
ENTRY_FACTOR = 2         # stored entries may exceed live items by at most this factor
RECALL_SLACK = 0.02      # one-probe recall may trail the single writer's by this much
LIST_CACHE = 64          # lists cached by the writers that cache
RECENT = 200             # a writer's reads aim at the ids it stored last
QUERY_BATCH = 6000       # queries per call in the sweeps: each call reads every list once
KILL_GRACE_NS = 300_000_000  # a killed process's last request may still land this long after
REBUILD_LEASE_NS = 60_000_000_000  # a rebuild killed mid-way blocks compaction this long at most
OUTAGE_GRACE_NS = 2_000_000_000  # reconnecting after a server restart may take this long

# Operation mix of the random phase (weights).
MIX = {"upsert": 30, "delete": 10, "get": 25, "query": 30, "list_ids": 2}


@dataclass
class Plan:
    """Who owns which ids, and how much work each phase does."""
    seed: int
    seconds: float
    writers: int = 3
    base: int = 10_000        # untouched items stored before the run: training needs 10,000
    own: int = 1_000          # ids per writer
    shared: int = 16          # ids every writer writes
    hot: int = 400            # ids per writer rewritten over and over in the rewrite phase
    rewrite_rounds: int = 20
    kills: int = 1            # kill -9 of a writer (stored indexes only)
    restarts: int = 1         # PostgreSQL restarts (PostgreSQL only)

    def own_range(self, writer: int) -> range:
        first = self.base + writer * self.own
        return range(first, first + self.own)

    @property
    def shared_range(self) -> range:
        first = self.base + self.writers * self.own
        return range(first, first + self.shared)

    @property
    def all_ids(self) -> range:
        return range(self.shared_range.stop)


def id_of(n: int) -> str:
    return f"i{n}"


def number_of(item_id: str) -> Any:
    """The item number of an id, or the id itself when it is not one of ours (a fault)."""
    return int(item_id[1:]) if item_id[:1] == "i" and item_id[1:].isdigit() else item_id


@functools.lru_cache(maxsize=None)
def vector_of(seed: int, n: int, gen: int) -> np.ndarray:
    """Vector of item n in generation `gen`: near centre n % CENTRES, the same in every process."""
    noise = np.random.default_rng([seed, 2, n, gen]).normal(0, 1, DIMENSION)
    return (centres(seed)[n % CENTRES] + noise).astype(np.float32)


@functools.lru_cache(maxsize=4)
def centres(seed: int) -> np.ndarray:
    return np.random.default_rng([seed, 1]).normal(0, 8, (CENTRES, DIMENSION))


def vectors_of(seed: int, numbers: list[int], gens: list[int]) -> np.ndarray:
    return np.stack([vector_of(seed, n, g) for n, g in zip(numbers, gens)])


def generation_of(seed: int, n: int, vector: Any) -> int:
    """Which generation's vector item n holds, or -1 for a vector that is none of them."""
    got = np.asarray(vector, dtype=np.float32)
    for g in range(GENERATIONS):
        if np.array_equal(vector_of(seed, n, g), got):
            return g
    return -1


# ---------------------------------------------------------------------------------------------
# Logging what each operation did

class OpLog:
    """Per operation a begin record (written and flushed before the call) and an end record:
    a begin without an end is an operation in flight when its process died."""

    def __init__(self, who: str, sink: Callable[[dict[str, Any]], None]):
        self.who, self.sink, self.count = who, sink, 0

    def run(self, op: str, args: dict[str, Any], call: Callable[[], Any],
            logged: Callable[[Any], Any] = lambda result: result) -> Any:
        """Runs `call`, returning what it returned (None when it raised); `logged` turns the
        result into what the log keeps."""
        n = self.count
        self.count += 1
        self.sink({"w": self.who, "b": n, "op": op, "t0": time.monotonic_ns(), **args})
        try:
            result = call()
        except Exception as e:  # every failure is a logged outcome, judged by the checker
            self.sink({"w": self.who, "e": n, "t1": time.monotonic_ns(),
                       "err": f"{type(e).__name__}: {str(e)[:300]}"})
            return None
        self.sink({"w": self.who, "e": n, "t1": time.monotonic_ns(), "res": logged(result)})
        return result


def file_sink(path: str) -> Callable[[dict[str, Any]], None]:
    out = open(path, "a", buffering=1)

    def write(record: dict[str, Any]) -> None:
        out.write(json.dumps(record) + "\n")
    return write


# Operations, each returning what the checker needs (numbers and generations, never vectors).

def do_upsert(index: Any, seed: int, numbers: list[int], gens: list[int]) -> None:
    index.upsert([id_of(n) for n in numbers], vectors_of(seed, numbers, gens))


def do_get(index: Any, seed: int, numbers: list[int]) -> list[list[Any]]:
    got = index.get([id_of(n) for n in numbers], include=["vector"])
    return [[number_of(item["id"]),
             generation_of(seed, number_of(item["id"]), item["vector"])
             if isinstance(number_of(item["id"]), int) else -1] for item in got]


def do_query(index: Any, seed: int, pairs: list[list[int]], n_probes: int) -> list[list[Any]]:
    vectors = vectors_of(seed, [n for n, _ in pairs], [g for _, g in pairs])
    rows = index.query(vectors, top_k=3, n_probes=n_probes)
    if len(pairs) == 1 and (not rows or isinstance(rows[0], dict)):
        rows = [rows]  # one query comes back as its own list of hits
    return [[number_of(hit["id"]) for hit in row] for row in rows]


def do_list_ids(index: Any) -> list[Any]:
    return [number_of(i) for i in index.list_ids()]


# ---------------------------------------------------------------------------------------------
# A writer: the random phase and the rewrite phase

def work(index: Any, plan: Plan, job: dict[str, Any], log: OpLog) -> None:
    rng = random.Random(job["seed"])
    seed = plan.seed
    while time.monotonic_ns() < job["start_at"]:
        time.sleep(0.005)
    if job["phase"] == "rewrite":
        hot = list(plan.own_range(job["writer"]))[:plan.hot]
        for rnd in range(plan.rewrite_rounds):
            gens = [(rnd + n) % GENERATIONS for n in hot]
            log.run("upsert", {"ids": hot, "gens": gens}, lambda: do_upsert(index, seed, hot, gens))
        return
    trains = sorted(job["trains"])
    own, shared, anywhere = list(plan.own_range(job["writer"])), list(plan.shared_range), \
        list(plan.all_ids)
    # What this writer stored last, by id, with the generation it wrote: reads aim at it, since
    # a write lost to a training shows only until the next training stores everything anew.
    recent: dict[int, int] = {}
    ops, weights = list(MIX), list(MIX.values())
    while time.monotonic_ns() < job["deadline"]:
        if trains and time.monotonic_ns() >= trains[0][0]:
            n_lists = trains.pop(0)[1]
            log.run("train", {"n_lists": n_lists}, lambda: index.train(n_lists=n_lists))
            continue
        op = rng.choices(ops, weights)[0]
        latest = list(recent)[-RECENT:]
        if op in ("upsert", "delete"):
            pool = shared if rng.random() < 0.15 else own
            numbers = rng.sample(pool, rng.randint(1, 4 if pool is shared else 40))
            for n in numbers:
                recent.pop(n, None)
            if op == "upsert":
                gens = [rng.randrange(GENERATIONS) for _ in numbers]
                log.run("upsert", {"ids": numbers, "gens": gens},
                        lambda: do_upsert(index, seed, numbers, gens))
                recent.update(zip(numbers, gens))
            else:
                log.run("delete", {"ids": numbers},
                        lambda: index.delete([id_of(n) for n in numbers]))
        elif op == "get":
            numbers = list(dict.fromkeys(rng.sample(latest, min(6, len(latest))) +
                                         rng.sample(own, 4) + rng.sample(anywhere, 6)))
            log.run("get", {"ids": numbers}, lambda: do_get(index, seed, numbers))
        elif op == "query":
            picks = rng.sample(latest, min(4, len(latest)))
            pairs = [[n, recent[n]] for n in picks] + [
                [n, 0 if n < plan.base else rng.randrange(GENERATIONS)]
                for n in rng.sample(own, 2) + rng.sample(anywhere, 3)]
            log.run("query", {"q": pairs, "probes": ALL_PROBES},
                    lambda: do_query(index, seed, pairs, ALL_PROBES))
        else:
            log.run("list_ids", {}, lambda: do_list_ids(index))


def worker_main(job_json: str) -> None:
    job = json.loads(job_json)
    plan = Plan(**job["plan"])
    zv.Logger.instance().configure("critical")
    log = OpLog(job["who"], file_sink(job["log"]))
    # Logged, so that a load failing outside a server restart is a finding; retried for a while,
    # as a writer brought back after a kill may meet the server restarting.
    give_up = time.monotonic_ns() + 4 * OUTAGE_GRACE_NS
    # Every other writer keeps decrypted lists between queries: a cache must not hide writes.
    cache = LIST_CACHE if job["writer"] % 2 else 0
    while (index := log.run("load", {"cache": cache}, lambda: client_for(
            job["location"]).load_index(NAME, KEY, max_cache_size=cache),
            logged=lambda _: None)) is None and time.monotonic_ns() < give_up:
        time.sleep(0.5)
    if index is not None:
        work(index, plan, job, log)


# ---------------------------------------------------------------------------------------------
# The model and the checker

PRESENT, ABSENT = "present", "absent"


@dataclass
class Write:
    t0: int
    t1: int
    gen: Optional[int]   # None: a delete
    certain: bool        # returned without error


@dataclass
class Op:
    who: str
    op: str
    t0: int
    t1: int
    args: dict[str, Any]
    result: Any = None
    error: Optional[str] = None
    finished: bool = True


def assemble(records: list[dict[str, Any]], deaths: dict[str, int]) -> list[Op]:
    """Pairs begin and end records; an operation left without an end was in flight when its
    process was killed (or died) and is taken to have lasted until shortly after the death."""
    now = time.monotonic_ns()
    begun: dict[tuple[str, int], dict[str, Any]] = {}
    ops: list[Op] = []
    for record in records:
        if "b" in record:
            begun[(record["w"], record["b"])] = record
            continue
        begin = begun.pop((record["w"], record["e"]))
        args = {k: v for k, v in begin.items() if k not in ("w", "b", "op", "t0")}
        ops.append(Op(begin["w"], begin["op"], begin["t0"], record["t1"], args,
                      record.get("res"), record.get("err")))
    for (who, _), begin in begun.items():
        args = {k: v for k, v in begin.items() if k not in ("w", "b", "op", "t0")}
        ops.append(Op(who, begin["op"], begin["t0"], deaths.get(who, now) + KILL_GRACE_NS, args,
                      error="in flight at kill -9", finished=False))
    return sorted(ops, key=lambda op: op.t0)


class Model:
    """What each item number holds at a time window, when that can be decided."""

    def __init__(self, ops: list[Op]):
        self.writes: dict[int, list[Write]] = {}
        for op in ops:
            if op.op not in ("upsert", "delete"):
                continue
            gens = op.args.get("gens") or [None] * len(op.args["ids"])
            for n, g in zip(op.args["ids"], gens):
                self.writes.setdefault(n, []).append(
                    Write(op.t0, op.t1, g, op.error is None))

    def state(self, n: int, r0: int, r1: int) -> Optional[tuple[str, Optional[int]]]:
        """(PRESENT, gen) or (ABSENT, None) for a read over [r0, r1], or None: undecidable."""
        writes = self.writes.get(n, [])
        done = [w for w in writes if w.certain and w.t1 < r0]
        if not done:
            # Never written before the read ended: the id was never stored.
            return (ABSENT, None) if all(w.t0 > r1 for w in writes) else None
        last = max(done, key=lambda w: w.t0)
        for w in writes:
            if w is not last and not (w.t1 < last.t0 or w.t0 > r1):
                return None
        return (ABSENT, None) if last.gen is None else (PRESENT, last.gen)

    def live_upper_bound(self, ids: range, now: int) -> int:
        return sum(1 for n in ids if self.state(n, now, now) != (ABSENT, None))


@dataclass
class Findings:
    """Broken promises by invariant, with a few examples each."""
    counts: dict[str, int] = field(default_factory=dict)
    examples: dict[str, list[str]] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)

    def add(self, invariant: str, example: str) -> None:
        self.counts[invariant] = self.counts.get(invariant, 0) + 1
        if len(self.examples.setdefault(invariant, [])) < 3:
            self.examples[invariant].append(example)

    def text(self) -> str:
        lines = [f"{name}: {count} time(s); e.g. " + " | ".join(self.examples[name])
                 for name, count in sorted(self.counts.items())]
        return "\n".join(lines + self.notes)


def overlaps(op: Op, windows: list[tuple[int, int]]) -> bool:
    return any(op.t0 < end and op.t1 > begin for begin, end in windows)


def check(ops: list[Op], model: Model, plan: Plan, outages: list[tuple[int, int]],
          findings: Findings) -> None:
    """Judges every logged operation against the model."""
    trainings = [(op.t0, op.t1) for op in ops if op.op == "train"]
    for op in ops:
        during = " during a training" if overlaps(op, [t for t in trainings if t != (op.t0, op.t1)]) \
            else ""
        where = f"{op.who} {op.op} at {op.t0}{during}"
        if op.error is not None:
            if op.finished and not overlaps(op, outages):
                findings.add(f"{op.op} raised" + (" during a training" if during else ""),
                             f"{where}: {op.error}")
            continue
        if op.op == "get":
            returned = {n: g for n, g in op.result}
            for n in op.args["ids"]:
                state = model.state(n, op.t0, op.t1)
                if state is None:
                    continue
                if state[0] == PRESENT and returned.get(n) != state[1]:
                    findings.add("acknowledged upsert missing from get" + during,
                                 f"{where}: i{n} gen {state[1]} -> "
                                 f"{'absent' if n not in returned else returned[n]}")
                if state[0] == ABSENT and n in returned:
                    findings.add("deleted item returned by get" + during, f"{where}: i{n}")
            for n in returned:
                if not isinstance(n, int) or n not in op.args["ids"]:
                    findings.add("get returned an id not asked for", f"{where}: {n!r}")
        elif op.op == "query":
            for (n, g), hits in zip(op.args["q"], op.result):
                state = model.state(n, op.t0, op.t1)
                if state == (PRESENT, g) and n not in hits:
                    kind = "untouched item" if n < plan.base else "acknowledged upsert"
                    findings.add(f"{kind} not found at all probes" + during,
                                 f"{where}: i{n} gen {g} -> {hits}")
                for hit in hits:
                    if not isinstance(hit, int):
                        findings.add("query answered an id that was never stored", f"{where}: {hit!r}")
                    elif model.state(hit, op.t0, op.t1) == (ABSENT, None):
                        findings.add("deleted item answered by a query" + during, f"{where}: i{hit}")
        elif op.op == "list_ids":
            listed = set(op.result)
            for bad in (i for i in listed if not isinstance(i, int)):
                findings.add("list_ids returned an id that was never stored", f"{where}: {bad!r}")
            for n in plan.all_ids:
                state = model.state(n, op.t0, op.t1)
                if state is not None and (state[0] == PRESENT) != (n in listed):
                    findings.add("list_ids disagrees with acknowledged writes" + during,
                                 f"{where}: i{n} {state[0]}")


# ---------------------------------------------------------------------------------------------
# The run: stores, schedule, kills and restarts, phases and the final checks

class Store:
    """Where the index lives; the PostgreSQL one owns a private server it may restart."""

    def __init__(self, kind: str, workdir: str):
        self.kind, self.server = kind, None
        if kind == "sqlite":
            self.location = {"kind": "sqlite", "path": os.path.join(workdir, "stress.db")}
        elif kind == "postgres":
            from private_postgres import PrivatePostgres
            self.server = PrivatePostgres()
            self.location = {"kind": "postgres", "dsn": self.server.dsn,
                             "data": "zv_stress_data", "config": "zv_stress_config"}
        elif kind == "memory":
            self.location = {"kind": "memory"}
        else:
            raise ValueError(f"unknown store {kind} (memory, sqlite or postgres)")

    def client(self) -> Any:
        if self.kind == "memory":
            memory = zv.DBConfig("memory")
            return zv.Client("api-key", memory, memory, memory)
        return client_for(self.location)

    def close(self) -> None:
        if self.server is not None:
            self.server.stop()


class Unusable(Exception):
    """The index no longer loads: the parent's remaining checks cannot run."""


class Run:
    def __init__(self, store: Store, plan: Plan, workdir: str):
        self.store, self.plan, self.workdir = store, plan, workdir
        self.records: list[dict[str, Any]] = []
        self.lock = threading.Lock()
        self.deaths: dict[str, int] = {}
        self.outages: list[tuple[int, int]] = []
        self.findings = Findings()
        self.rng = random.Random(plan.seed)
        self.incarnations = 0
        self.log = OpLog("parent", self.memory_sink)
        self.shared_index: Any = None  # the memory store's one index object

    def memory_sink(self, record: dict[str, Any]) -> None:
        with self.lock:
            self.records.append(record)

    # -- workers ---------------------------------------------------------------------------
    def job(self, writer: int, phase: str, start_at: int, deadline: int,
             trains: list[tuple[int, int]]) -> dict[str, Any]:
        self.incarnations += 1
        who = f"w{writer}.{self.incarnations}"
        return {"who": who, "writer": writer, "phase": phase, "start_at": start_at,
                "deadline": deadline, "trains": trains, "seed": self.rng.getrandbits(63),
                "plan": self.plan.__dict__, "location": self.store.location,
                "log": os.path.join(self.workdir, f"{who}.log")}

    def launch(self, job: dict[str, Any]) -> Any:
        if self.store.kind == "memory":
            def body() -> None:
                try:
                    work(self.shared_index, self.plan, job, OpLog(job["who"], self.memory_sink))
                except Exception as e:
                    self.findings.add("worker thread failed", f"{type(e).__name__}: {e}")
            thread = threading.Thread(target=body)
            thread.start()
            return thread
        return subprocess.Popen([sys.executable, __file__, "--worker", json.dumps(job)],
                                stderr=subprocess.PIPE, text=True)

    def wait(self, handle: Any) -> None:
        if isinstance(handle, threading.Thread):
            handle.join()
            return
        _, err = handle.communicate()
        if handle.returncode not in (0, -signal.SIGKILL):
            self.findings.add("worker process failed", err.strip().splitlines()[-1] if err
                              else f"exit {handle.returncode}")

    def phase(self, name: str, seconds: float, schedule: list[tuple[int, int, int]],
              kills: list[tuple[int, int]], restarts: list[int]) -> None:
        """Runs every writer for `seconds` (the rewrite phase to its end), killing writers
        (offset, writer) and restarting the server at the scheduled offsets (ns) from the start;
        a killed writer comes back as a new process that carries on."""
        start = time.monotonic_ns() + 1_500_000_000  # time for the processes to load the index
        deadline = start + int(seconds * 1e9)
        trains = {w: [(start + t, k) for (ww, t, k) in schedule if ww == w]
                  for w in range(self.plan.writers)}
        running = {}
        for w in range(self.plan.writers):
            job = self.job(w, name, start, deadline, trains[w])
            running[w] = (self.launch(job), job["who"])
        events = sorted([(start + t, "kill", w) for t, w in kills] +
                        [(start + t, "restart", -1) for t in restarts])
        for at, what, writer in events:
            while time.monotonic_ns() < at:
                time.sleep(0.01)
            if what == "restart":
                begin = time.monotonic_ns()
                self.store.server.crash_and_restart()
                self.outages.append((begin, time.monotonic_ns() + OUTAGE_GRACE_NS))
                continue
            victim, who = running[writer]
            if victim.poll() is not None:
                continue
            victim.send_signal(signal.SIGKILL)
            victim.wait()
            self.deaths[who] = time.monotonic_ns()
            time.sleep(KILL_GRACE_NS / 1e9)
            left = [(t, k) for (t, k) in trains[writer] if t > time.monotonic_ns()]
            job = self.job(writer, name, time.monotonic_ns(), deadline, left)
            running[writer] = (self.launch(job), job["who"])
        for handle, _ in running.values():
            self.wait(handle)

    # -- the parent's own operations ---------------------------------------------------------
    def index(self) -> Any:
        """A fresh object over the index (the one object in memory); Unusable when none loads."""
        if self.store.kind == "memory":
            return self.shared_index
        index = self.log.run("load", {}, lambda: self.store.client().load_index(NAME, KEY),
                             logged=lambda _: None)
        if index is None:
            raise Unusable()
        return index

    def load_base(self) -> None:
        client = self.store.client()
        index = client.create_index(NAME, KEY, zv.IndexIVFFlat(DIMENSION))
        if self.store.kind == "memory":
            self.shared_index = index
        numbers = list(range(self.plan.base))
        for first in range(0, len(numbers), 2000):
            chunk = numbers[first:first + 2000]
            self.log.run("upsert", {"ids": chunk, "gens": [0] * len(chunk)},
                         lambda: do_upsert(index, self.plan.seed, chunk, [0] * len(chunk)))

    def sweep(self, index: Any, model: Model, label: str) -> dict[int, tuple[int, list[Any]]]:
        """Gets every id and queries, at all probes, the vector each id should hold (the model's
        when it decides, else the one get returned). Returns, per id get returned, its
        generation and what the query of that generation's vector answered."""
        seed, now = self.plan.seed, time.monotonic_ns()
        held: dict[int, int] = {}
        numbers = list(self.plan.all_ids)
        for first in range(0, len(numbers), 2000):
            chunk = numbers[first:first + 2000]
            got = self.log.run("get", {"ids": chunk, "sweep": label},
                               lambda: do_get(index, seed, chunk))
            held.update({n: g for n, g in got or []})
        pairs = []
        for n in numbers:
            state = model.state(n, now, now)
            gen = state[1] if state is not None and state[0] == PRESENT else held.get(n)
            if gen is not None and gen >= 0:
                pairs.append([n, gen])
        answers: dict[int, list[Any]] = {}
        for first in range(0, len(pairs), QUERY_BATCH):
            chunk = pairs[first:first + QUERY_BATCH]
            rows = self.log.run("query", {"q": chunk, "probes": ALL_PROBES, "sweep": label},
                                lambda: do_query(index, seed, chunk, ALL_PROBES))
            answers.update({n: hits for (n, _), hits in zip(chunk, rows or [])})
        return {n: (g, answers.get(n, [])) for n, g in held.items()}

    def recall_at_one_probe(self, index: Any, numbers: list[int], gens: list[int],
                            log: Optional[OpLog] = None) -> float:
        """Share of the items found first by a query of their own vector at one probe. With a
        log, the queries are logged (as "recall": the model judges only queries at all probes),
        and one that raises counts as finding nothing."""
        seed, found = self.plan.seed, 0
        for first in range(0, len(numbers), QUERY_BATCH):
            last = first + QUERY_BATCH
            chunk = [[n, g] for n, g in zip(numbers[first:last], gens[first:last])]
            call = functools.partial(do_query, index, seed, chunk, 1)
            rows = log.run("recall", {"q": chunk}, call) if log else call()
            found += sum(1 for (n, _), hits in zip(chunk, rows or []) if hits[:1] == [n])
        return found / max(1, len(numbers))

    @functools.lru_cache(maxsize=None)
    def single_writer_recall(self, n_lists: int) -> float:
        """What one writer alone gets at one probe: the base set in memory, trained once."""
        memory = zv.DBConfig("memory")
        index = zv.Client("api-key", memory, memory, memory).create_index(
            "reference", KEY, zv.IndexIVFFlat(DIMENSION))
        numbers = list(range(self.plan.base))
        do_upsert(index, self.plan.seed, numbers, [0] * len(numbers))
        index.train(n_lists=n_lists)
        return self.recall_at_one_probe(index, numbers, [0] * len(numbers))

    def check_recall(self, index: Any, label: str) -> None:
        if not index.is_trained():
            return
        base = list(range(self.plan.base))
        got = self.recall_at_one_probe(index, base, [0] * len(base), self.log)
        reference = self.single_writer_recall(index.n_lists)
        self.findings.notes.append(f"one-probe recall {label}: {got:.4f} "
                                   f"(single writer {reference:.4f}, {index.n_lists} lists)")
        if got < reference - RECALL_SLACK:
            self.findings.add("clustered set not found at one probe after training",
                              f"{label}: recall {got:.4f} vs single writer {reference:.4f}")

    def check_entries(self, index: Any, model: Model, label: str) -> None:
        live = model.live_upper_bound(self.plan.all_ids, time.monotonic_ns())
        entries = self.log.run("count", {}, index.get_num_vectors)
        if entries is not None and entries > ENTRY_FACTOR * live and self.deaths:
            # A process killed while compacting holds the rebuild lease until it expires, and
            # no one compacts before: the promise is that the next upsert after it reclaims.
            wait_ns = max(self.deaths.values()) + REBUILD_LEASE_NS + 1_000_000_000
            wait_ns -= time.monotonic_ns()
            self.findings.notes.append(f"entries {label}: {entries} with a kill in the run: "
                                       f"waited {max(0, wait_ns) / 1e9:.0f} s and upserted once")
            time.sleep(max(0, wait_ns) / 1e9)
            self.log.run("upsert", {"ids": [0], "gens": [0]},
                         lambda: do_upsert(index, self.plan.seed, [0], [0]))
            entries = self.log.run("count", {}, index.get_num_vectors)
        self.findings.notes.append(f"entries {label}: {entries} for at most {live} live items")
        if entries is not None and entries > ENTRY_FACTOR * live:
            self.findings.add("entry count far above the live items",
                              f"{label}: {entries} entries for at most {live} live items")

    def check_repaired(self, model: Model, swept: dict[int, tuple[int, list[Any]]],
                       label: str) -> None:
        """After a training nothing is half-stored, whatever the model could not decide (writes
        that failed or were cut by a kill): every item get returns holds one of its vectors and
        a query of that vector at all probes finds it."""
        now = time.monotonic_ns()
        for n, (g, hits) in sorted(swept.items()):
            if g < 0:
                self.findings.add("item holds a vector it was never given", f"{label}: i{n}")
            elif model.state(n, now, now) is None and n not in hits:
                self.findings.add("index not repaired by a training",
                                  f"{label}: i{n} gen {g} stored but not found -> {hits}")

    def model(self) -> Model:
        return Model(self.ops())

    def ops(self) -> list[Op]:
        records = list(self.records)
        for path in sorted(Path(self.workdir).glob("w*.log")):
            records += [json.loads(line) for line in path.read_text().splitlines()
                        if line.endswith("}")]
        return assemble(records, self.deaths)

    # -- the whole run -----------------------------------------------------------------------
    def lap(self, what: str) -> None:
        now = time.monotonic()
        self.laps.append(f"{what} {now - self.last_lap:.1f}")
        self.last_lap = now

    def execute(self) -> Findings:
        self.laps: list[str] = []
        self.last_lap = time.monotonic()
        plan, rng = self.plan, self.rng
        span = int(plan.seconds * 1e9)
        self.load_base()
        self.lap("storing the base set")
        # Trainings at random moments, a few of them in pairs that start together, with list
        # counts that grow, shrink and stay.
        schedule = []
        for _ in range(max(3, int(plan.seconds // 4))):
            at = int(rng.uniform(0.05, 0.85) * span)
            schedule.append((rng.randrange(plan.writers), at, rng.choice([8, 16, 32])))
            if rng.random() < 0.4:
                schedule.append((rng.randrange(plan.writers), at, schedule[-1][2]))
        stored = self.store.kind != "memory"
        kills = [(int(rng.uniform(0.1, 0.9) * span), rng.randrange(plan.writers))
                 for _ in range(plan.kills)] if stored else []
        if kills:
            # One kill lands inside a training, in its trainer.
            writer, at, _ = schedule[0]
            kills[0] = (at + int(rng.uniform(0.05, 0.5) * 1e9), writer)
        restarts = sorted(int(rng.uniform(0.1, 0.9) * span) for _ in range(plan.restarts)) \
            if self.store.kind == "postgres" else []
        self.phase("mix", plan.seconds, schedule, kills, restarts)
        self.lap("random phase")

        try:
            index = self.index()
            self.sweep(index, self.model(), "after the random phase")
            self.check_recall(index, "after the random phase")
            self.lap("checks after it")
            self.phase("rewrite", 0, [], [], [])
            index = self.index()
            self.check_entries(index, self.model(), "after the rewrite phase")
            self.lap("rewrite phase")
            self.log.run("train", {"n_lists": 16}, lambda: index.train(n_lists=16))
            self.lap("final training")
            index = self.index()
            model = self.model()
            swept = self.sweep(index, model, "after the final training")
            self.check_recall(index, "after the final training")
            self.check_entries(index, model, "after the final training")
            self.check_repaired(model, swept, "after the final training")
            self.lap("checks after it")
        except Unusable:
            self.findings.add("index no longer loads", "the parent's later checks did not run")

        ops = self.ops()
        check(ops, Model(ops), plan, self.outages, self.findings)
        self.lap("checking the logs")
        counted = {kind: sum(1 for op in ops if op.op == kind) for kind in
                   ("upsert", "delete", "get", "query", "list_ids", "train")}
        self.findings.notes.append(f"operations: {counted}; kills: {len(self.deaths)}; "
                                   f"server restarts: {len(self.outages)}")
        self.findings.notes.append("seconds: " + ", ".join(self.laps))
        return self.findings


def reproduce_command(store: str, seed: int, seconds: float) -> str:
    return (f"make stress STORES={store} SECONDS={seconds:g} SEED={seed}  "
            f"# or: .venv/bin/python tests/stress_driver.py --store {store} "
            f"--seconds {seconds:g} --seed {seed}")


def run_stress(store_kind: str, seed: int, seconds: float, **sizes: Any) -> Findings:
    zv.Logger.instance().configure("critical")
    plan = Plan(seed=seed, seconds=seconds, **sizes)
    with tempfile.TemporaryDirectory(prefix="zorvex-stress.") as workdir:
        store = Store(store_kind, workdir)
        try:
            return Run(store, plan, workdir).execute()
        finally:
            store.close()


def main() -> None:
    if len(sys.argv) == 3 and sys.argv[1] == "--worker":
        worker_main(sys.argv[2])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--store", action="append", choices=["memory", "sqlite", "postgres"])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--writers", type=int, default=3)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().getrandbits(31)
    failed = False
    for store in args.store or ["memory", "sqlite", "postgres"]:
        # A kill and a server restart every twenty seconds or so of the random phase.
        events = max(1, int(args.seconds // 20))
        findings = run_stress(store, seed, args.seconds, writers=args.writers, kills=events,
                              restarts=events)
        status = "FAILED" if findings.counts else "ok"
        print(f"== {store}: {status} (seed {seed})\n{findings.text()}", flush=True)
        if findings.counts:
            failed = True
            print("reproduce: " + reproduce_command(store, seed, args.seconds), flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
