#!/usr/bin/env python3
"""Recording one sentence again and again, against recording new sentences.

Agents store the same text many times ("ok", one tool output), and the
built-in embedder gives one text one vector, so the write buffer fills with
copies of one vector that each compaction folds into the index, among more
and more copies folded before. This writes a store of 10,000 distinct
sentences (record_batch of 256, embedded by the built-in model of dimension
64), then, on a fresh copy of it each time, records 8,192 texts from Python
with the background threads running and the default buffer (a compaction
every 128 entries), by record_batch of 128 (or by `record`, one at a time,
with --batch 0):

  * the same sentence every time;
  * a new sentence every time.

A write refused because the buffer is full waits a moment and goes again, so
compactions that take longer than the writes show in the rates. The two
kinds take turns for a few rounds and every figure is the best of its
rounds, since other work on the machine shifts whole runs.

  PYTHONPATH=build/python python3 bench/record_copies_bench.py
"""

import argparse
import gc
import os
import shutil
import tempfile
import time

import _keldarium_native as kd
from bench_retry import retrying

DIM = 64
BATCH = 256
WORDS = ("deploy", "backup", "invoice", "meeting", "garden", "kernel", "ticket", "recipe", "flight", "budget",
         "sensor", "library", "lecture", "harbor", "orchard", "server", "contract", "painting", "engine", "tunnel")
SAME = "the nightly deploy finished without errors"


def sentence(kind, i):
    # Distinct texts whose words differ, so that their vectors differ too.
    a, b, c = WORDS[i % 20], WORDS[i // 20 % 20], WORDS[i // 400 % 20]
    return f"{kind} {i}: the {a} {b} was checked near the {c}"


def prefill(path, n):
    db = kd.Keldarium(path, DIM)
    for first in range(0, n, BATCH):
        items = [{"text": sentence("stored", i)} for i in range(first, min(first + BATCH, n))]
        retrying(lambda: db.record_batch(items), 0.005)
    db.close()
    del db
    gc.collect()


def copy_store(src, dst):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(dst + suffix):
            os.remove(dst + suffix)
        if os.path.exists(src + suffix):
            shutil.copyfile(src + suffix, dst + suffix)


def run(path, texts, batch):
    db = kd.Keldarium(path, DIM)
    start = time.perf_counter()
    if batch:
        for first in range(0, len(texts), batch):
            items = [{"text": t} for t in texts[first:first + batch]]
            retrying(lambda: db.record_batch(items), 0.005)
    else:
        for t in texts:
            retrying(lambda: db.record(t), 0.005)
    seconds = time.perf_counter() - start
    active = db.stats()["active_memories"]
    db.close()
    del db
    gc.collect()
    return seconds, active


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default=None, help="folder for the stores (default: a temporary one)")
    ap.add_argument("--n", type=int, default=10_000, help="sentences in the store")
    ap.add_argument("--records", type=int, default=8192, help="texts recorded per run")
    ap.add_argument("--rounds", type=int, default=3, help="turns of each kind")
    ap.add_argument("--batch", type=int, default=128, help="texts per record_batch; 0: one record call each")
    args = ap.parse_args()
    workdir = args.workdir or tempfile.mkdtemp(prefix="record-copies-")
    os.makedirs(workdir, exist_ok=True)
    stored = os.path.join(workdir, "stored.db")
    run_path = os.path.join(workdir, "run.db")
    start = time.perf_counter()
    prefill(stored, args.n)
    print(f"store of {args.n} sentences written in {time.perf_counter() - start:.1f} s")
    best = {}
    for r in range(args.rounds):
        for kind in ("same", "distinct"):
            if kind == "same":
                texts = [SAME] * args.records
            else:
                texts = [sentence(f"new{r}", i) for i in range(args.records)]
            copy_store(stored, run_path)
            seconds, active = run(run_path, texts, args.batch)
            if active != args.n + args.records:
                raise SystemExit(f"{kind}: {active} memories, expected {args.n + args.records}")
            best[kind] = min(best.get(kind, seconds), seconds)
    for kind in ("same", "distinct"):
        s = best[kind]
        print(f"{kind:>8}: {args.records} records in {s:.3f} s, {s / args.records * 1e6:.0f} us each, "
              f"{args.records / s:.0f} records/s")
    print(f"same / distinct: {best['same'] / best['distinct']:.2f}")
    if args.workdir is None:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
