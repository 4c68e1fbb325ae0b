#!/usr/bin/env python3
"""Reads one JSON text a line from the named file and prints each back in a
canonical form (sorted keys, no blanks), or INVALID when json refuses it."""
import json
import sys

with open(sys.argv[1], encoding="utf-8", errors="surrogateescape") as f:
    for line in f.read().split("\n")[:-1]:
        try:
            print(json.dumps(json.loads(line), sort_keys=True, separators=(",", ":"), ensure_ascii=True))
        except ValueError as e:
            print("INVALID " + str(e))
