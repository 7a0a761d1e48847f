#!/usr/bin/env python3
"""recall(sentence, top_k=10) with every default, timed for several builds of
the module on the same real-sentence store, in interleaved runs.

user_compare.py builds the store once (a 100,000-sentence one takes minutes)
and times one build against its peer. A change to recall is judged on a
shared, noisy machine by comparing builds, run after run: each run here is a
fresh process on a fresh copy of the closed store (reinforcement writes to
it), the builds take turns in an order that alternates from round to round,
and each build's figure is the median of its runs' medians, with their
spread. Besides the wall time of a recall, the processor time the whole
process spent per recall (all its threads) is shown: on a loaded machine it
moves less with the load than the wall time does.

  PYTHONPATH=build/python bench/.venv/bin/python bench/user_compare.py \\
      --work /tmp/work --only sentences --sentences 100000    # builds the store
  python3 bench/recall_pairs.py --work /tmp/work --sentences 100000 \\
      --module /tmp/old-build/python --module build/python --rounds 4

The store and the queries are those user_compare.py made with its default
seed and query count: the first n sentences of the shuffled corpus are
stored, the 200 after them are asked. Its own recalls have reinforced the
store; every run here starts from a copy of the store as it was left.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

SEED = 11
QUERIES = 200

CHILD = r"""
import json, os, statistics, sys, time
module, store, queries, variant = sys.argv[1:5]
sys.path.insert(0, module)
import _keldarium_native as kd
qs = json.load(open(queries))
db = kd.Keldarium.with_default(store)
kw = {"defaults": {}, "expand_entities=False": {"expand_entities": False},
      "skip_reinforce=True": {"skip_reinforce": True}}[variant]
for q in qs[:10]:
    db.recall(q, top_k=10, **kw)
walls = []
cpu0 = sum(os.times()[:2])
for q in qs:
    t0 = time.perf_counter()
    db.recall(q, top_k=10, **kw)
    walls.append(time.perf_counter() - t0)
cpu = (sum(os.times()[:2]) - cpu0) / len(qs)
db.close()
print(json.dumps({"wall": 1000 * statistics.median(walls), "cpu": 1000 * cpu}))
"""


def one_run(python, module, pristine, queries, variant, scratch):
    copy = os.path.join(scratch, "store.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(copy + suffix):
            os.remove(copy + suffix)
    shutil.copyfile(pristine, copy)
    out = subprocess.run([python, "-c", CHILD, os.path.abspath(module), copy, queries, variant],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", required=True, help="user_compare.py's --work directory")
    ap.add_argument("--sentences", type=int, default=100000)
    ap.add_argument("--module", action="append", required=True,
                    help="a directory holding a build of _keldarium_native (repeat for each build)")
    ap.add_argument("--rounds", type=int, default=4)
    ap.add_argument("--variant", default="defaults",
                    choices=["defaults", "expand_entities=False", "skip_reinforce=True"])
    ap.add_argument("--python", default=sys.executable)
    args = ap.parse_args()

    pristine = os.path.join(args.work, f"sentences-{args.sentences}.db")
    cache = os.path.join(args.work, f"sentences-{SEED}.json")
    if not os.path.exists(pristine) or not os.path.exists(cache):
        sys.exit(f"no store at {pristine} (or no {cache}): build it with user_compare.py first")
    with open(cache) as fh:
        sentences = json.load(fh)
    queries = sentences[args.sentences: args.sentences + QUERIES]
    runs = {m: [] for m in args.module}
    with tempfile.TemporaryDirectory(prefix="recall-pairs-") as scratch:
        qpath = os.path.join(scratch, "queries.json")
        with open(qpath, "w") as fh:
            json.dump(queries, fh)
        for r in range(args.rounds):
            order = args.module if r % 2 == 0 else list(reversed(args.module))
            for m in order:
                got = one_run(args.python, m, pristine, qpath, args.variant, scratch)
                runs[m].append(got)
                print(f"  round {r + 1} {m}: wall median {got['wall']:.3f} ms, cpu {got['cpu']:.3f} ms / recall",
                      flush=True)
    print(f"\nrecall(sentence, top_k=10) {args.variant}, {args.sentences:,} sentences, {args.rounds} runs each")
    for m, got in runs.items():
        walls = [g["wall"] for g in got]
        cpus = [g["cpu"] for g in got]
        print(f"  {m}: wall {statistics.median(walls):.3f} ms ({min(walls):.3f} to {max(walls):.3f}), "
              f"cpu {statistics.median(cpus):.3f} ms ({min(cpus):.3f} to {max(cpus):.3f})")


if __name__ == "__main__":
    main()
