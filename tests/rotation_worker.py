"""A process that rotates a stored index's key and SIGKILLs itself part way, started by the
rotation crash tests.

Usage: python rotation_worker.py <location json> <index name> <old key hex> <new key hex> <N>

The location json is what store_worker.client_for takes. The rotation runs with show_progress, and
a stand-in progress bar counts the bars opened and advanced: at the N-th such event the process
kills itself with SIGKILL, so it dies between two of the rotation's steps with no chance to clean
up. With N beyond the last event the rotation finishes and the process prints "done".
"""
import json
import os
import signal
import sys
import types

from store_worker import client_for


def install_killing_progress_bar(kill_at: int) -> None:
    events = 0

    def event() -> None:
        nonlocal events
        events += 1
        if events >= kill_at:
            os.kill(os.getpid(), signal.SIGKILL)

    class Bar:
        def __init__(self, desc: str = "", total: int = 0) -> None:
            event()

        def update(self, n: int) -> None:
            event()

        def close(self) -> None:
            pass

    module = types.ModuleType("tqdm")
    module.tqdm = Bar  # type: ignore[attr-defined]
    sys.modules["tqdm"] = module


def main() -> None:
    location, name = json.loads(sys.argv[1]), sys.argv[2]
    old_key, new_key = bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4])
    install_killing_progress_bar(int(sys.argv[5]))
    client_for(location).rotate_key(name, old_key, new_key, show_progress=True)
    print("done", flush=True)


if __name__ == "__main__":
    main()
