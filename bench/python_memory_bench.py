#!/usr/bin/env python3
"""The memory calls from Python on a store of 100,000 memories, and the share
of each call's time that the Python layer adds.

Writes a fixed-seed mixture of Gaussian clusters (dimension 384) into a work
folder and prefills a database file with 100,000 memories (by record_batch of
256). Then, on one copy of that file, through the Python module:

  * `record` with a given 384-dimension vector (a Python list), one call at a
    time;
  * `record_batch` of 256 dicts, each with its text and vector;
  * `recall` with a given query vector, top_k 10, no query text, the other
    options at their defaults (entity expansion and reinforcement on);

and on a second copy the same calls, in the same order and numbers, straight
from C++ (bench/memory_calls_bench, Google Benchmark). The two sides take
turns for a few rounds, each on a fresh copy, and every figure is the best of
its rounds, since other work on the machine shifts whole runs. The Python layer's
share of a call is (Python - C++) / Python, for the means and for the
medians: what argument conversion, the result dicts and the method machinery
add to the engine's own work. The medians are the steadier figure: a few
slow writes (a checkpoint, a busy worker) move a mean by more than the
layer costs. Since even medians move by more than that on a busy machine,
the Python run also times the argument conversion alone (calls stopped by an
error raised before any engine work), a direct measure of most of the layer.

Both runs open their copy with the background threads running and with the
delta buffer raised (KELDARIUM_DELTA_MAX, KELDARIUM_MAX_DIRTY_AGE_SECS), so
that no compaction of the 100,000-entry index falls inside a measurement;
the opening itself builds the index from the stored vectors.

Build both from one Release folder, so that the module and the C++ binary
carry the same engine code:

  cmake -S . -B build-12py-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \\
      -DKELDARIUM_BUILD_BENCH=ON -DKELDARIUM_BUILD_TESTS=OFF
  cmake --build build-12py-bench -j4 --target _keldarium_native memory_calls_bench
  PYTHONPATH=build-12py-bench/python python3 bench/python_memory_bench.py \\
      --bench build-12py-bench/bench/memory_calls_bench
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
TOP_K = 10
# The calls as the table labels them, and the C++ benchmark of each.
CALLS = {"record": "record", "record_batch": "record_batch (256)", "recall": "recall"}
CPP_NAMES = {"BM_Record": "record", "BM_RecordBatch256": "record_batch", "BM_Recall": "recall"}
RAISED = {"KELDARIUM_DELTA_MAX": "4000000", "KELDARIUM_MAX_DIRTY_AGE_SECS": "86400"}


def text_of(kind, i):
    # The same texts as memory_calls_bench.cpp gives the same memories.
    return f"{kind} note {i}: the quarterly plan was discussed with the team"


def make_data(args):
    rng = np.random.default_rng(args.seed)
    centres = rng.standard_normal((args.clusters, args.dim))
    counts = {"base": args.n, "record": args.records, "batch": args.batches * BATCH, "query": args.recalls}
    out = {}
    for name, count in counts.items():
        labels = rng.integers(args.clusters, size=count)
        x = centres[labels] + args.noise * rng.standard_normal((count, args.dim))
        out[name] = (x / np.linalg.norm(x, axis=1, keepdims=True)).astype(np.float32)
    return out


def prefill(path, base):
    db = kd.Keldarium(path, base.shape[1])
    start = time.perf_counter()
    for first in range(0, len(base), BATCH):
        items = [{"text": text_of("stored", first + k), "embedding": v.tolist()}
                 for k, v in enumerate(base[first:first + BATCH])]
        retrying(lambda: db.record_batch(items))
    seconds = time.perf_counter() - start
    db.close()
    del db
    gc.collect()
    return seconds


def remove_store(path):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def copy_store(src, dst):
    remove_store(dst)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(src + suffix):
            shutil.copyfile(src + suffix, dst + suffix)


def timed(calls):
    samples = []
    for call in calls:
        start = time.perf_counter()
        call()
        samples.append(time.perf_counter() - start)
    return samples


def python_run(path, data, args):
    start = time.perf_counter()
    db = kd.Keldarium(path, args.dim)
    opened = time.perf_counter() - start
    # Arguments as a host holds them: Python lists and dicts, built beforehand.
    records = [(text_of("record", i), v.tolist()) for i, v in enumerate(data["record"])]
    batches = [[{"text": text_of("batch", b * BATCH + k), "embedding": v.tolist()}
                for k, v in enumerate(data["batch"][b * BATCH:(b + 1) * BATCH])] for b in range(args.batches)]
    queries = [q.tolist() for q in data["query"]]
    out = {
        "record": timed(lambda t=t, v=v: retrying(lambda: db.record(t, embedding=v)) for t, v in records),
        "record_batch": timed(lambda b=b: retrying(lambda: db.record_batch(b)) for b in batches),
        "recall": timed(lambda q=q: db.recall(query_embedding=q, top_k=TOP_K) for q in queries),
    }
    active = db.stats()["active_memories"]
    # The conversion of the arguments alone, stopped by an error the engine
    # (or the closed check) raises before any work: a closed object for
    # `record`, a last item without "text" for `record_batch`, an order the
    # engine refuses first thing for `recall`. Recall's result dicts are not
    # part of this figure.
    closed = kd.Keldarium(":memory:", args.dim)
    closed.close()
    out["convert:record"] = timed(lambda t=t, v=v: refused(lambda: closed.record(t, embedding=v)) for t, v in records)
    out["convert:record_batch"] = timed(lambda b=b: refused(lambda: db.record_batch(b + [{}])) for b in batches)
    out["convert:recall"] = timed(
        lambda q=q: refused(lambda: db.recall(query_embedding=q, top_k=TOP_K, order="-")) for q in queries)
    db.close()
    del db
    gc.collect()
    return opened, active, out


def refused(call):
    try:
        call()
    except (RuntimeError, ValueError):
        return
    raise AssertionError("the call was expected to be refused")


def summary(samples):
    return {"mean": statistics.fmean(samples), "p50": float(np.percentile(samples, 50)),
            "p99": float(np.percentile(samples, 99))}


def cpp_run(binary, workdir, path):
    env = dict(os.environ, KELDARIUM_BENCH_DATA=workdir, KELDARIUM_BENCH_DB=path, **RAISED)
    proc = subprocess.run([binary, "--benchmark_format=json"], env=env, check=True, stdout=subprocess.PIPE,
                          text=True)
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    out = {}
    for b in json.loads(proc.stdout)["benchmarks"]:
        if b.get("error_occurred"):
            raise SystemExit(f"{b['name']}: {b.get('error_message')}")
        out[CPP_NAMES[b["name"].split("/")[0]]] = {"mean": b["real_time"] * scale[b["time_unit"]], "p50": b["p50_us"] * 1e-6,
                                        "p99": b["p99_us"] * 1e-6}
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="path of the memory_calls_bench binary")
    ap.add_argument("--workdir", default="build-12py-bench/memory")
    ap.add_argument("--n", type=int, default=100_000, help="memories in the store")
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--records", type=int, default=2000, help="record calls")
    ap.add_argument("--batches", type=int, default=20, help="record_batch calls of 256")
    ap.add_argument("--recalls", type=int, default=200, help="recall calls")
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--noise", type=float, default=1.0)
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--rounds", type=int, default=3, help="turns of each side")
    ap.add_argument("--reuse", action="store_true", help="keep a prefilled store from an earlier run")
    args = ap.parse_args()

    workdir = os.path.abspath(args.workdir)
    os.makedirs(workdir, exist_ok=True)
    data = make_data(args)
    for name in ("record", "batch", "query"):
        data[name].tofile(os.path.join(workdir, f"{name}.f32"))
    with open(os.path.join(workdir, "meta.txt"), "w") as f:
        f.write(f"{args.dim} {args.records} {args.batches} {args.recalls}\n")

    os.environ.update(RAISED)
    store = os.path.join(workdir, "store.db")
    if args.reuse and os.path.exists(store):
        print(f"store: reusing {store}")
    else:
        remove_store(store)
        seconds = prefill(store, data["base"])
        print(f"store: {args.n} memories written by record_batch of {BATCH} in {seconds:.1f} s "
              f"({args.n / seconds:,.0f} per second)")

    # Other work on the machine shifts whole runs, so the two sides take turns
    # and each figure is the best of its rounds.
    py_db, cpp_db = os.path.join(workdir, "python.db"), os.path.join(workdir, "cpp.db")
    rounds = {"python": [], "cpp": []}
    for r in range(args.rounds):
        for side in (("python", "cpp") if r % 2 == 0 else ("cpp", "python")):
            if side == "python":
                copy_store(store, py_db)
                opened, active, samples = python_run(py_db, data, args)
                rounds["python"].append({call: summary(s) for call, s in samples.items()})
            else:
                copy_store(store, cpp_db)
                rounds["cpp"].append(cpp_run(args.bench, workdir, cpp_db))
        print(f"round {r + 1}: p50 Python / C++ "
              + ", ".join(f"{call} {rounds['python'][-1][call]['p50'] * 1e6:.0f} / "
                          f"{rounds['cpp'][-1][call]['p50'] * 1e6:.0f} us" for call in CALLS))

    print(f"\nPython: opened in {opened:.1f} s (index built from the stored vectors); {active} active memories at "
          f"the end; {os.cpu_count()} hardware threads; load average {os.getloadavg()[0]:.1f}")
    print(f"calls per round: record x{args.records}, record_batch x{args.batches}, recall x{args.recalls} "
          f"(top_k {TOP_K}), dimension {args.dim}; best of {args.rounds} rounds\n")
    print(f"{'call':<20} {'':>5} {'Python':>11} {'C++':>11} {'Python layer':>13} {'conversion':>11} "
          f"{'its share':>10}")
    for call, label in CALLS.items():
        for stat in ("mean", "p50", "p99"):
            ours = min(r[call][stat] for r in rounds["python"])
            theirs = min(r[call][stat] for r in rounds["cpp"])
            convert = min(r["convert:" + call][stat] for r in rounds["python"])
            print(f"{label if stat == 'mean' else '':<20} {stat:>5} {ours * 1e6:>9.1f}us {theirs * 1e6:>9.1f}us "
                  f"{(ours - theirs) / ours:>12.1%} {convert * 1e6:>9.1f}us {convert / ours:>9.2%}")


if __name__ == "__main__":
    sys.exit(main())
