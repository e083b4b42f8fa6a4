#!/usr/bin/env python3
"""Fails when a file under src/ includes a header of a layer above its own.

The layers, lowest first; a folder may include its own headers and those of any
layer below it. Generated FlatBuffers headers (schemas/) sit below everything."""
import pathlib
import re
import sys

LAYERS = ["schemas", "base", "crypto", "backing_store", "core", "compute", "filter",
          "telemetry", "index", "client", "bindings"]
RANK = {name: rank for rank, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/[^"]+"', re.M)


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in RANK:
            problems.append(f"{path.relative_to(src)}: folder {layer} is not a known layer")
            continue
        for included in INCLUDE.findall(path.read_text()):
            if included in RANK and RANK[included] > RANK[layer]:
                problems.append(f"{path.relative_to(src)}: {layer} includes {included}/ (a layer above)")
    for line in problems:
        print(line, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
