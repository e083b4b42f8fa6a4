"""The short stress run of stress_driver.py on every store an index can share: several writers
upsert, delete, train and query one index at once (processes on the file and PostgreSQL stores,
with a writer killed -9 and, on PostgreSQL, the server restarted; threads on one index object in
memory), and the checker finds no broken promise. The seed is random unless ZV_STRESS_SEED is set;
a failure names it and the command that runs it again. `make stress` runs the long version."""
import os
import random

import pytest

from stress_driver import reproduce_command, run_stress

SECONDS = 8


@pytest.mark.parametrize("store", ["memory", "sqlite", "postgres"])
def test_stress(store, request):
    if store == "postgres":
        request.getfixturevalue("postgres_dsn")  # the test servers' environment is in place
    seed = int(os.environ.get("ZV_STRESS_SEED") or random.SystemRandom().getrandbits(31))
    findings = run_stress(store, seed, SECONDS)
    if findings.counts:
        pytest.fail(f"seed {seed}: broken promises\n{findings.text()}\n"
                    f"reproduce: {reproduce_command(store, seed, SECONDS)}", pytrace=False)
