#!/usr/bin/env python3
"""Compares the engine's sequence matcher (program difflib-ratio) with CPython's difflib on the
pairs of bench_difflib (10k pairs of 200-character CJK segments, two adversarial 5k pairs) and on
a mix of short and long pairs, CJK and Latin. The goal: at least 50 times CPython over all sets.

Checks that ratios and opcodes are identical, then reports the seconds of each side.
Each side is timed --rounds times (default 3) and its best time kept.
Usage: bench/difflib_vs_python.py [--tool PATH] [--pairs N] [--rounds N]
"""
import argparse, difflib, glob, json, os, subprocess, sys, tempfile, time


class Lcg:  # the generator of bench/bench_difflib.cpp
    def __init__(self, seed):
        self.s = seed

    def next(self):
        self.s = (self.s * 6364136223846793005 + 1442695040888963407) % (1 << 64)
        return self.s >> 33


def cjk_pairs(n):
    r = Lcg(42)
    pairs = []
    for _ in range(n):
        a = [chr(0x4E00 + r.next() % 800) for _ in range(200)]
        b = list(a)
        edits = 1 + r.next() % 30
        for _ in range(edits):
            pos = r.next() % len(b)
            c = chr(0x4E00 + r.next() % 800)
            k = r.next() % 3
            if k == 0:
                b[pos] = c
            elif k == 1:
                b.insert(pos, c)
            else:
                del b[pos]
        pairs.append(("".join(a), "".join(b)))
    return pairs


def adversarial(kind):
    r = Lcg(7)
    a, b = [], []
    for _ in range(5000):
        if kind == 0:
            a.append("a"); b.append("a")
        else:
            a.append("a" if r.next() & 1 else "b")
            b.append("a" if r.next() & 1 else "b")
    return "".join(a), "".join(b)


def mixed_pairs(n):
    """Short and long pairs, CJK and Latin: a segment and a revised copy of it."""
    r = Lcg(99)
    words = ["the", "device", "layer", "method", "wherein", "substrate", "of", "a", "first",
             "second", "conductive", "pattern", "is", "formed", "on", "and"]
    pairs = []
    for k in range(n):
        cjk = k % 2 == 0
        length = [12, 40, 120, 400][(k // 2) % 4]
        if cjk:
            a = [chr(0x4E00 + r.next() % 300) for _ in range(length)]
        else:
            a = list(" ".join(words[r.next() % len(words)] for _ in range(max(1, length // 6))))
        b = list(a)
        for _ in range(1 + r.next() % max(1, len(b) // 8)):
            pos = r.next() % max(1, len(b))
            c = chr(0x4E00 + r.next() % 300) if cjk else "abcdefghij "[r.next() % 11]
            kind = r.next() % 3
            if kind == 0 and b:
                b[pos] = c
            elif kind == 1:
                b.insert(pos, c)
            elif b:
                del b[pos]
        pairs.append(("".join(a), "".join(b)))
    return pairs


def py_line(a, b):
    m = difflib.SequenceMatcher(None, a, b, autojunk=False)
    ops = ",".join('["%s",%d,%d,%d,%d]' % o for o in m.get_opcodes())
    return "%r [%s]" % (m.ratio(), ops)


def run_tool(tool, path, repeat=None):
    cmd = [tool] + (["--repeat", str(repeat)] if repeat else [])
    with open(path, "rb") as f:
        return subprocess.run(cmd, stdin=f, capture_output=True, check=True, text=True).stdout


def compare(name, pairs, tool, tmp, rounds):
    path = os.path.join(tmp, name + ".jsonl")
    with open(path, "w", encoding="utf-8") as f:
        for a, b in pairs:
            f.write(json.dumps([a, b], ensure_ascii=False) + "\n")
    # Best of `rounds` for both sides: on a machine shared with builds a single run mostly
    # measures the other processes.
    py_secs = cpp_secs = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        ref = [py_line(a, b) for a, b in pairs]
        py_secs = min(py_secs, time.perf_counter() - t0)
        cpp_secs = min(cpp_secs, float(run_tool(tool, path, repeat=1)))
    ours = run_tool(tool, path).splitlines()
    same = ours == ref
    if not same:
        for i, (x, y) in enumerate(zip(ours, ref)):
            if x != y:
                print("  first difference at pair %d:\n    ours %s\n    ref  %s" % (i, x[:200], y[:200]))
                break
    print("%-22s pairs=%-6d identical=%-5s engine=%.4fs cpython=%.4fs speed-up=%.1fx"
          % (name, len(pairs), same, cpp_secs, py_secs, py_secs / cpp_secs if cpp_secs else 0))
    return same, cpp_secs, py_secs


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool")
    ap.add_argument("--pairs", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    tool = args.tool
    if not tool:
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        found = sorted(glob.glob(os.path.join(root, "build", "*", "bench", "difflib-ratio")),
                       key=os.path.getmtime)
        if not found:
            sys.exit("difflib-ratio not found; build it or pass --tool")
        tool = found[-1]
    ok = True
    cpp_total = py_total = 0.0
    with tempfile.TemporaryDirectory() as tmp:
        for name, pairs in (("cjk_200x%d" % args.pairs, cjk_pairs(args.pairs)),
                            ("mixed_x%d" % args.pairs, mixed_pairs(args.pairs)),
                            ("adversarial_same_char", [adversarial(0)]),
                            ("adversarial_two_chars", [adversarial(1)])):
            same, cpp_secs, py_secs = compare(name, pairs, tool, tmp, max(1, args.rounds))
            ok &= same
            cpp_total += cpp_secs
            py_total += py_secs
    speed_up = py_total / cpp_total if cpp_total else 0
    goal = 50.0
    print("%-22s engine=%.4fs cpython=%.4fs speed-up=%.1fx (goal >= %.0fx) %s"
          % ("all sets", cpp_total, py_total, speed_up, goal, "met" if speed_up >= goal else "MISSED"))
    sys.exit(0 if ok and speed_up >= goal else 1)


if __name__ == "__main__":
    main()
