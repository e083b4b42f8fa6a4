"""Timing for the Python benchmark drivers: the machine is shared, so each side of a comparison
is the best of a few runs, the least disturbed."""
import time


def best_seconds(repeats, fn):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best
