#!/usr/bin/env python3
"""Compare the HNSW index with hnswlib on the same data, machine and run.

Writes a fixed-seed mixture of Gaussian clusters (vectors, held-out queries and
their exact top-10 by cosine distance in 64-bit) into a work folder, measures
hnswlib on it, runs bench/hnsw_bench (Google Benchmark) on the same folder and
prints both side by side with ratios:

  * recall@10 and single-thread queries per second at ef 200 and 800, and at
    equal recall (each side's ef raised until it reaches the other's recall);
  * build time of all vectors on one thread and on --threads threads;
  * compaction of 128 appended vectors into 10,000 and 100,000 stored;
  * sustained appends through the delta index against hnswlib's one-thread
    insertion rate at the same size (the compactor is one thread).

hnswlib is installed from the package index into the work folder when it is
not importable (benchmark time only; no test uses it).

  python3 bench/compare_hnswlib.py --bench build-vector-bench/bench/hnsw_bench
"""

import argparse
import importlib
import json
import os
import subprocess
import sys
import time

import numpy as np

TOP_K = 10
EF_SWEEP = [10, 20, 40, 60, 100, 150, 200, 250, 300, 400, 500, 600, 800, 1000, 1200, 1600, 2400, 3200, 4800]


def ensure_hnswlib(workdir):
    deps = os.path.join(workdir, "pydeps")
    os.makedirs(deps, exist_ok=True)
    sys.path.insert(0, deps)
    try:
        import hnswlib  # noqa: F401
    except ImportError:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "--quiet", "--no-deps",
                               "--target", deps, "hnswlib"])
        importlib.invalidate_caches()
    import hnswlib
    return hnswlib


def make_data(args):
    if args.vectors:
        # Held-out queries: the rows after the stored ones, in a fixed shuffle.
        x = np.load(args.vectors).astype(np.float32)
        order = np.random.default_rng(args.seed).permutation(len(x))
        x = x[order]
        n = min(args.n, len(x) - args.nq)
        args.n, args.dim = n, x.shape[1]
        return np.ascontiguousarray(x[:n]), np.ascontiguousarray(x[n:n + args.nq])
    rng = np.random.default_rng(args.seed)
    centres = rng.standard_normal((args.clusters, args.dim))
    total = args.n + args.nq
    labels = rng.integers(args.clusters, size=total)
    x = (centres[labels] + args.noise * rng.standard_normal((total, args.dim))).astype(np.float32)
    return x[: args.n], x[args.n:]


def exact_truth(base, queries):
    b = base.astype(np.float64)
    b /= np.linalg.norm(b, axis=1, keepdims=True)
    truth = np.empty((len(queries), TOP_K), dtype=np.int32)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100].astype(np.float64)
        q /= np.linalg.norm(q, axis=1, keepdims=True)
        dist = 1.0 - q @ b.T
        part = np.argpartition(dist, TOP_K, axis=1)[:, :TOP_K]
        order = np.take_along_axis(dist, part, axis=1).argsort(axis=1, kind="stable")
        truth[start:start + 100] = np.take_along_axis(part, order, axis=1)
    return truth


def recall(found, truth):
    return sum(len(set(f) & set(t)) for f, t in zip(found, truth)) / truth.size


def timed(fn, min_seconds=1.0):
    """Runs fn until min_seconds have passed; returns (seconds per run, last result)."""
    runs, start = 0, time.perf_counter()
    while True:
        result = fn()
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return elapsed / runs, result


def measure_hnswlib(hnswlib, base, queries, truth, threads, search_only=False):
    n, dim = base.shape
    ids = np.arange(n)
    out = {}

    def build(t):
        p = hnswlib.Index(space="cosine", dim=dim)
        p.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
        start = time.perf_counter()
        p.add_items(base, ids, num_threads=t)
        return time.perf_counter() - start, p

    if not search_only:
        out["build_1"], _ = build(1)
    out["build_n"], p = build(threads)

    p.set_num_threads(1)
    out["search"] = {}
    for ef in EF_SWEEP:
        p.set_ef(ef)
        secs, (labels, _) = timed(lambda: p.knn_query(queries, k=TOP_K, num_threads=1))
        out["search"][ef] = {"recall": recall(labels, truth), "qps": len(queries) / secs}
    if search_only:
        return out

    # One-thread insertion rate at this size: what one compactor thread could
    # fold in per second if it were hnswlib.
    rng = np.random.default_rng(5)

    def moved(count):
        picks = rng.integers(n, size=count)
        return base[picks] + np.float32(0.1) * rng.standard_normal((count, dim)).astype(np.float32)

    extra = moved(2000)
    p.resize_index(n + len(extra))
    start = time.perf_counter()
    p.add_items(extra, np.arange(n, n + len(extra)), num_threads=1)
    out["insert_rate_1"] = len(extra) / (time.perf_counter() - start)

    # 128 one-thread insertions into 10,000 and into all vectors: how the
    # cost of the insertions alone grows with the size of the index.
    out["insert128"] = {}
    for stored in (10_000, n):
        if stored == n:
            q = p
        else:
            q = hnswlib.Index(space="cosine", dim=dim)
            q.init_index(max_elements=stored, M=16, ef_construction=200, random_seed=100)
            q.add_items(base[:stored], np.arange(stored), num_threads=threads)
        rounds, total = 8, 0.0
        q.resize_index(q.get_current_count() + rounds * 128)
        for r in range(rounds):
            batch = moved(128)
            first = q.get_current_count()
            start = time.perf_counter()
            q.add_items(batch, np.arange(first, first + 128) + 10_000_000, num_threads=1)
            total += time.perf_counter() - start
        out["insert128"][stored] = total / rounds * 1000.0
    return out


def run_ours(bench, workdir, threads, search_only=False):
    report = os.path.join(workdir, "ours.json")
    env = dict(os.environ, KELDARIUM_BENCH_DATA=workdir, KELDARIUM_BENCH_THREADS=str(threads))
    wanted = "BM_Search" if search_only else "BM_Build|BM_Search|BM_Compact|BM_CopyIndex|BM_SustainedAppends"
    subprocess.check_call([bench, "--benchmark_filter=" + wanted,
                           "--benchmark_format=console", "--benchmark_out_format=json",
                           "--benchmark_out=" + report], env=env)
    with open(report) as f:
        rows = json.load(f)["benchmarks"]
    ours = {"search": {}, "compact": {}, "copy": {}, "appends": {}}
    for r in rows:
        name = r["name"]
        if name.startswith("BM_Build/1/"):
            ours["build_1"] = r["seconds"]
        elif name.startswith("BM_Build/0/"):
            ours["build_n"] = r["seconds"]
        elif name.startswith("BM_Search/"):
            ours["search"][int(r["ef"])] = {"recall": r["recall@10"], "qps": r["qps"]}
        elif name.startswith("BM_Compact/"):
            ours["compact"][int(r["stored"])] = r["real_time"]  # milliseconds
        elif name.startswith("BM_CopyIndex/"):
            ours["copy"][(int(r["stored"]), r.get("label", ""))] = r["real_time"]
        elif name.startswith("BM_SustainedAppends/"):
            recheck = name.split("/")[2] == "1"
            ours["appends"][recheck] = {k: r[k] for k in ("appends_per_s", "refusals", "compactions")}
    return ours


def qps_at_recall(points, target):
    """Highest QPS among the ef points whose recall reaches target, or None."""
    ok = [p["qps"] for p in points.values() if p["recall"] >= target - 1e-9]
    return max(ok) if ok else None


def interpolated_qps(points, target):
    """QPS at exactly the target recall, interpolated linearly between the two
    ef points around it (in ef order), or None when the sweep does not reach it."""
    pts = [points[ef] for ef in sorted(points)]
    for lo, hi in zip(pts, pts[1:]):
        if lo["recall"] <= target <= hi["recall"] and hi["recall"] > lo["recall"]:
            t = (target - lo["recall"]) / (hi["recall"] - lo["recall"])
            return lo["qps"] + t * (hi["qps"] - lo["qps"])
    for p in pts:
        if abs(p["recall"] - target) < 1e-12:
            return p["qps"]
    # Every point is past the target: the best of those that reach it.
    return qps_at_recall(points, target)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="path of the hnsw_bench binary")
    ap.add_argument("--workdir", default="build-vector-bench/compare")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--nq", type=int, default=1000)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--noise", type=float, default=1.0, help="per-component spread around a centre")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--vectors", help="a .npy file of float32 rows to use instead of the clusters "
                                      "(stored rows and held-out queries are drawn from it)")
    ap.add_argument("--threads", type=int, default=4, help="threads of the parallel build")
    ap.add_argument("--search-only", action="store_true",
                    help="measure only search (recall and queries per second) on both sides")
    args = ap.parse_args()

    os.makedirs(args.workdir, exist_ok=True)
    hnswlib = ensure_hnswlib(args.workdir)
    base, queries = make_data(args)
    truth = exact_truth(base, queries)
    base.tofile(os.path.join(args.workdir, "base.f32"))
    queries.tofile(os.path.join(args.workdir, "queries.f32"))
    truth.tofile(os.path.join(args.workdir, "truth.i32"))
    with open(os.path.join(args.workdir, "meta.txt"), "w") as f:
        f.write(f"{args.n} {args.dim} {args.nq} {TOP_K}\n")

    peer = measure_hnswlib(hnswlib, base, queries, truth, args.threads, args.search_only)
    ours = run_ours(args.bench, args.workdir, args.threads, args.search_only)

    source = args.vectors if args.vectors else f"{args.clusters} clusters, noise {args.noise}"
    print(f"\ndata: {args.n} x {args.dim}, {source}, "
          f"{args.nq} queries, seed {args.seed}; M=16, ef_construction=200")
    print("\nsearch, one thread (ours / hnswlib)")
    print(f"{'ef':>6} {'recall ours':>12} {'recall peer':>12} {'qps ours':>10} {'qps peer':>10} {'qps ratio':>10}")
    for ef in (200, 800):
        o, p = ours["search"][ef], peer["search"][ef]
        print(f"{ef:>6} {o['recall']:>12.4f} {p['recall']:>12.4f} {o['qps']:>10.0f} {p['qps']:>10.0f} "
              f"{o['qps'] / p['qps']:>10.2f}")
    print("\nat equal recall: best qps of each side among ef values reaching the target")
    for ef in (200, 800):
        for side, target in (("ours", ours["search"][ef]["recall"]), ("peer", peer["search"][ef]["recall"])):
            qo, qp = qps_at_recall(ours["search"], target), qps_at_recall(peer["search"], target)
            ratio = f"{qo / qp:.2f}" if qo and qp else "n/a"
            io, ip = interpolated_qps(ours["search"], target), interpolated_qps(peer["search"], target)
            iratio = f"{io / ip:.2f}" if io and ip else "n/a"
            print(f"  target = {side} recall at ef {ef} ({target:.4f}): ours {qo or 0:.0f} qps, "
                  f"peer {qp or 0:.0f} qps, ratio {ratio}; interpolated: ours {io or 0:.0f}, "
                  f"peer {ip or 0:.0f}, ratio {iratio}")
    print("\nat fixed recall, queries per second interpolated between the sweep's points")
    for target in (0.9, 0.95, 0.99):
        io, ip = interpolated_qps(ours["search"], target), interpolated_qps(peer["search"], target)
        ratio = f"{io / ip:.2f}" if io and ip else "n/a"
        print(f"  recall {target:.2f}: ours {io or 0:.0f} qps, peer {ip or 0:.0f} qps, ratio {ratio}")
    print("\nrecall sweep (ef: ours / peer)")
    for ef in sorted(set(ours["search"]) | set(peer["search"])):
        o, p = ours["search"].get(ef), peer["search"].get(ef)
        fmt = lambda x: f"{x['recall']:.4f} @ {x['qps']:.0f} qps" if x else "-"
        print(f"  {ef:>5}: {fmt(o):>22} / {fmt(p):>22}")
    if args.search_only:
        return
    print("\nbuild (seconds)")
    for key, label in (("build_1", "1 thread"), (f"build_n", f"{args.threads} threads")):
        print(f"  {label:>10}: ours {ours[key]:.2f}, peer {peer[key]:.2f}, ratio {ours[key] / peer[key]:.2f}")
    print("\ncompaction of 128 appended vectors (ms), and hnswlib's 128 one-thread insertions at the same size")
    c = ours["compact"]
    for stored in sorted(c):
        peer_ms = peer["insert128"].get(stored)
        print(f"  into {stored}: ours {c[stored]:.2f}" + (f", hnswlib inserts {peer_ms:.2f}" if peer_ms else ""))
    if len(c) == 2:
        small, large = sorted(c)
        line = f"  ratio {large} / {small}: ours {c[large] / c[small]:.2f}"
        if small in peer["insert128"] and large in peer["insert128"]:
            line += f", hnswlib {peer['insert128'][large] / peer['insert128'][small]:.2f}"
        print(line)
    for (stored, label), ms in sorted(ours["copy"].items()):
        print(f"  copy of the index at {stored}, {label}: {ms:.3f} ms")
    print("\nsustained appends at {} stored (one writer, retry after 50 ms); hnswlib one-thread insertion "
          "{:.0f}/s".format(args.n, peer["insert_rate_1"]))
    for recheck, a in sorted(ours["appends"].items()):
        label = "compactor re-checks before waiting" if recheck else "compactor waits after each compaction"
        print(f"  {label}: {a['appends_per_s']:.0f} appends/s, {a['refusals']:.0f} refusals, "
              f"{a['compactions']:.0f} compactions; ratio {a['appends_per_s'] / peer['insert_rate_1']:.2f}")


if __name__ == "__main__":
    main()
