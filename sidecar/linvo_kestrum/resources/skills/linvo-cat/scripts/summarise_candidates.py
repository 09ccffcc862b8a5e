"""Print how many candidates of each kind a saved candidate list holds.

Usage: python summarise_candidates.py candidates.json
"""
import collections
import json
import sys


def main(path):
    with open(path, encoding="utf-8") as f:
        items = json.load(f)
    counts = collections.Counter(item.get("kind", "unknown") for item in items)
    for kind, n in sorted(counts.items()):
        print(f"{kind}\t{n}")


if __name__ == "__main__":
    main(sys.argv[1])
