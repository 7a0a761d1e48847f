#!/usr/bin/env python3
"""Calls of the session, cognition, consolidation and replication surface
from Python on stores of 10,000 and 100,000 memories, and how their time
grows from the one to the other.

For each size the script prefills a database file with that many memories
(fixed-seed Gaussian clusters of dimension 384, by record_batch of 256, one
namespace, every tenth memory's last access moved 60 days back so that
`stale` has work, and 200 open conflicts between neighbouring memories), then
times, through the Python module:

  * `stale()` with its defaults (30 days, limit 50);
  * `get_conflicts()` with its defaults (limit 50);
  * `think()` with its defaults (consolidation, conflict scans, personality);
  * `find_consolidation_candidates(db)` with its defaults (limit 100);
  * `extract_ops_since(limit=1000)` on the prefilled engine, and `apply_ops`
    of those 1000 operations on a second, empty engine.

Each call is timed `--repeat` times and the median is reported; `think()`
and `apply_ops` change their store, so they are timed on a fresh copy of the
file each time. The table ends with the 100k/10k ratio of each median.

For extract and apply it also gives the share of the call spent on the
dicts: for `apply_ops`, the same 1000 dicts with one more dict that lacks
"op_id" at the end are converted in full and then refused before anything
reaches the engine, which times the conversion alone; for
`extract_ops_since`, bench/extract_ops_bench (given with --extract-bench)
times the engine's side of the same call in C++ on the same store file, and
the share is (Python - C++) / Python.

  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDARIUM_BUILD_BENCH=ON
  cmake --build build-bench -j4 --target _keldarium_native extract_ops_bench
  PYTHONPATH=build-bench/python python3 bench/python_rest_bench.py \\
      --extract-bench build-bench/bench/extract_ops_bench
"""

import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

import numpy as np

import _keldarium_native as kd
from bench_retry import retrying

BATCH = 256
CONFLICTS = 200
RAISED = {"KELDARIUM_DELTA_MAX": "4000000", "KELDARIUM_MAX_DIRTY_AGE_SECS": "86400"}


def vectors(n, dim, seed, clusters=100, noise=1.0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim))
    x = centres[rng.integers(clusters, size=n)] + noise * rng.standard_normal((n, dim))
    return (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)


def remove_store(path):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def copy_store(src, dst):
    remove_store(dst)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(src + suffix):
            shutil.copyfile(src + suffix, dst + suffix)


def release(db):
    db.close()
    del db
    gc.collect()


def prefill(path, n, dim, seed):
    remove_store(path)
    data = vectors(n, dim, seed)
    db = kd.Keldarium(path, dim)
    for first in range(0, n, BATCH):
        items = [{"text": f"note {first + k}: the quarterly plan was discussed with the team",
                  "embedding": v.tolist(), "importance": 0.6}
                 for k, v in enumerate(data[first:first + BATCH])]
        retrying(lambda: db.record_batch(items))
    conn = db._conn
    conn.execute("UPDATE memories SET last_access = last_access - 60 * 86400 WHERE rowid % 10 = 0")
    rids = [r["rid"] for r in conn.execute("SELECT rid FROM memories ORDER BY rid LIMIT ?1",
                                           (2 * CONFLICTS,)).fetchall()]
    for i in range(CONFLICTS):
        conn.execute(
            "INSERT INTO conflicts (conflict_id, conflict_type, priority, status, memory_a, memory_b, "
            "detected_at, detected_by, detection_reason, hlc, origin_actor) VALUES (?1, 'preference', 'medium', "
            "'open', ?2, ?3, ?4, 'bench', 'bench', x'00', 'bench')",
            (f"c{i}", rids[2 * i], rids[2 * i + 1], time.time() - i))
    release(db)


def median_of(call, repeat, before=None):
    samples = []
    for _ in range(repeat):
        state = before() if before else None
        start = time.perf_counter()
        call(state)
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def engine_extract(binary, path, dim):
    """Median time of the engine's side of extract_ops_since(limit=1000)."""
    env = dict(os.environ, KELDARIUM_BENCH_DB=path, KELDARIUM_BENCH_DIM=str(dim))
    proc = subprocess.run([binary, "--benchmark_format=json"], env=env, check=True, stdout=subprocess.PIPE,
                          text=True)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    for b in json.loads(proc.stdout)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            return b["real_time"] * scale[b["time_unit"]]
    raise SystemExit("no median in the extract benchmark's output")


def measure(path, work, n, dim, repeat):
    out = {}
    db = kd.Keldarium(path, dim)
    out["stale"] = median_of(lambda _: db.stale(), repeat)
    out["get_conflicts"] = median_of(lambda _: db.get_conflicts(), repeat)
    out["find_consolidation_candidates"] = median_of(lambda _: kd.find_consolidation_candidates(db), repeat)
    if hasattr(db, "extract_ops_since"):
        ops = db.extract_ops_since(limit=1000)
        out["extract_ops_since"] = median_of(lambda _: db.extract_ops_since(limit=1000), repeat)
    release(db)

    if hasattr(kd.Keldarium, "think"):
        def fresh():
            copy_store(path, work)
            return kd.Keldarium(work, dim)

        samples = []
        for _ in range(repeat):
            db = fresh()
            start = time.perf_counter()
            db.think()
            samples.append(time.perf_counter() - start)
            release(db)
        out["think"] = statistics.median(samples)

    if hasattr(kd.Keldarium, "apply_ops"):
        source = kd.Keldarium(path, dim)
        ops = source.extract_ops_since(limit=1000)
        release(source)
        broken = ops + [{k: v for k, v in ops[0].items() if k != "op_id"}]
        samples, converted = [], []
        for _ in range(repeat):
            target = kd.Keldarium(":memory:", dim)
            start = time.perf_counter()
            try:
                target.apply_ops(broken)
            except ValueError:
                pass
            converted.append(time.perf_counter() - start)
            start = time.perf_counter()
            target.apply_ops(ops)
            samples.append(time.perf_counter() - start)
            release(target)
        out["apply_ops"] = statistics.median(samples)
        out["apply: dict conversion"] = statistics.median(converted)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--workdir", default="build-bench/python-rest")
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--extract-bench", help="path of the extract_ops_bench binary")
    args = ap.parse_args()
    os.environ.update(RAISED)
    os.makedirs(args.workdir, exist_ok=True)
    sizes = [int(s) for s in args.sizes.split(",")]
    results = {}
    for n in sizes:
        path = os.path.join(args.workdir, f"store-{n}.db")
        start = time.perf_counter()
        prefill(path, n, args.dim, args.seed)
        print(f"prefilled {n} memories in {time.perf_counter() - start:.1f} s", file=sys.stderr)
        results[n] = measure(path, os.path.join(args.workdir, "work.db"), n, args.dim, args.repeat)
        if args.extract_bench and "extract_ops_since" in results[n]:
            results[n]["extract: engine (C++)"] = engine_extract(args.extract_bench, path, args.dim)
        remove_store(os.path.join(args.workdir, "work.db"))
    names = list(results[sizes[0]])
    header = f"{'call (median ms)':34}" + "".join(f"{n:>12}" for n in sizes)
    if len(sizes) == 2:
        header += f"{'ratio':>10}"
    print(header)
    for name in names:
        row = f"{name:34}" + "".join(f"{results[n][name] * 1e3:12.3f}" for n in sizes)
        if len(sizes) == 2:
            row += f"{results[sizes[1]][name] / results[sizes[0]][name]:10.2f}"
        print(row)
    for n in sizes:
        r = results[n]
        if "apply_ops" in r:
            print(f"{n}: apply_ops dict conversion share {r['apply: dict conversion'] / r['apply_ops']:.1%}")
        if "extract: engine (C++)" in r:
            share = (r["extract_ops_since"] - r["extract: engine (C++)"]) / r["extract_ops_since"]
            print(f"{n}: extract_ops_since dict building share {share:.1%}")


if __name__ == "__main__":
    main()
