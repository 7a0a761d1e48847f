#!/usr/bin/env python3
"""Recall latency against its two floors, on the same vectors, machine and run.

Writes a fixed-seed mixture of Gaussian clusters (100,000 vectors of dimension
384 and held-out query vectors by default) into a work folder, then measures:

  * hnswlib's knn_query with k = 400 and ef = 800 on one thread, one query per
    call: what recall asks of its index (20 x top_k candidates, which the
    delta index asks of the HNSW index twice over, with a candidate list of
    800);
  * numpy brute force: one matrix-vector product over the normalised vectors
    and the top 10, one query per call (BLAS threads as numpy has them);
  * ours, through bench/recall_bench (C++): the vectors written into a
    database file, the engine reopened (the index is built at open), then
    recall with top_k 10 and a query vector, no query text, without and with
    reinforcement, in two stores: (a) every importance 0.3, so the rescue
    finds nothing to compare, and (b) every importance 0.5, the default, so
    the rescue compares the query with every memory.

Goals: (a) p50 <= 1.5 x hnswlib's query; (b) p50 <= 1.0 x numpy brute force.

hnswlib and numpy are installed from the package index into the work folder
when they are not importable (benchmark time only; no test uses them).

  python3 bench/recall_bench.py --bench build-10-bench/bench/recall_bench
"""

import argparse
import importlib
import json
import os
import subprocess
import sys
import time

TOP_K = 10
FETCH = min(20 * TOP_K, 500)
INDEX_K = 2 * FETCH  # the delta index asks its HNSW index for twice the fetch count
INDEX_EF = 800


def ensure(workdir, module, package):
    deps = os.path.join(workdir, "pydeps")
    os.makedirs(deps, exist_ok=True)
    if deps not in sys.path:
        sys.path.insert(0, deps)
    try:
        return importlib.import_module(module)
    except ImportError:
        subprocess.check_call([sys.executable, "-m", "pip", "install", "--quiet", "--target", deps, package])
        importlib.invalidate_caches()
        return importlib.import_module(module)


def make_data(np, args):
    rng = np.random.default_rng(args.seed)
    centres = rng.standard_normal((args.clusters, args.dim))
    total = args.n + args.nq
    labels = rng.integers(args.clusters, size=total)
    x = (centres[labels] + args.noise * rng.standard_normal((total, args.dim))).astype(np.float32)
    return x[: args.n], x[args.n:]


def percentiles(np, samples):
    a = np.asarray(samples, dtype=np.float64)
    return {"p50": float(np.percentile(a, 50)), "p99": float(np.percentile(a, 99)), "n": int(a.size)}


def per_query(fn, queries, rounds, warmup=20):
    for i in range(warmup):
        fn(queries[i % len(queries)])
    out = []
    for _ in range(rounds):
        for q in queries:
            t = time.perf_counter()
            fn(q)
            out.append((time.perf_counter() - t) * 1e3)
    return out


def measure_peers(np, hnswlib, base, queries, rounds, threads):
    n, dim = base.shape
    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
    start = time.perf_counter()
    index.add_items(base, np.arange(n), num_threads=threads)
    build = time.perf_counter() - start
    index.set_ef(INDEX_EF)
    index.set_num_threads(1)
    hnsw = per_query(lambda q: index.knn_query(q.reshape(1, -1), k=INDEX_K, num_threads=1), queries, rounds)

    normed = base / np.linalg.norm(base, axis=1, keepdims=True)

    def brute(q):
        sims = normed @ (q / np.linalg.norm(q))
        top = np.argpartition(-sims, TOP_K)[:TOP_K]
        return top[np.argsort(-sims[top])]

    numpy_ms = per_query(brute, queries, rounds)
    return {"hnswlib_build_s": build, "hnswlib": hnsw, "numpy": numpy_ms}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="path of the recall_bench binary")
    ap.add_argument("--workdir", default="build-10-bench/recall")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--nq", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--noise", type=float, default=1.0, help="per-component spread around a centre")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="threads of hnswlib's build")
    args = ap.parse_args()

    os.makedirs(args.workdir, exist_ok=True)
    np = ensure(args.workdir, "numpy", "numpy")
    hnswlib = ensure(args.workdir, "hnswlib", "hnswlib")
    base, queries = make_data(np, args)
    base.tofile(os.path.join(args.workdir, "base.f32"))
    queries.tofile(os.path.join(args.workdir, "queries.f32"))
    with open(os.path.join(args.workdir, "meta.txt"), "w") as f:
        f.write(f"{args.n} {args.dim} {args.nq}\n")

    peers = measure_peers(np, hnswlib, base, queries, args.rounds, args.threads)
    proc = subprocess.run([args.bench, "--data", args.workdir, "--db", os.path.join(args.workdir, "store.db"),
                           "--rounds", str(args.rounds)], check=True, stdout=subprocess.PIPE, text=True)
    ours = json.loads(proc.stdout)

    hn = percentiles(np, peers["hnswlib"])
    nb = percentiles(np, peers["numpy"])
    print(f"\ndata: {args.n} x {args.dim}, {args.clusters} clusters, noise {args.noise}, {args.nq} queries x "
          f"{args.rounds} rounds, seed {args.seed}; {ours['threads']} hardware threads")
    print(f"ours: loaded in {ours['load_ms'] / 1e3:.1f} s, reopened (index built) in {ours['open_ms'] / 1e3:.1f} s; "
          f"hnswlib build on {args.threads} threads {peers['hnswlib_build_s']:.1f} s")
    print(f"\n{'measure':<44} {'p50 ms':>9} {'p99 ms':>9}")
    print(f"{'hnswlib knn_query k=%d ef=%d (1 thread)' % (INDEX_K, INDEX_EF):<44} {hn['p50']:>9.3f} {hn['p99']:>9.3f}")
    print(f"{'numpy brute force, top 10':<44} {nb['p50']:>9.3f} {nb['p99']:>9.3f}")
    for key, label, floor, goal in (("a", "(a) importance 0.3", hn, 1.5), ("b", "(b) importance 0.5", nb, 1.0)):
        s = ours[key]
        rows = (("recall, no reinforcement", s["skip_ms"]), ("recall, with reinforcement", s["reinforce_ms"]),
                ("  of which: index search (fetch %d)" % FETCH, s["search_ms"]),
                ("  of which: rescue stage", s["rescue_ms"]))
        print(f"\n{label}: avg results {s['avg_results']:.1f}, avg rescued {s['avg_rescued']:.1f}")
        for name, samples in rows:
            p = percentiles(np, samples)
            print(f"{name:<44} {p['p50']:>9.3f} {p['p99']:>9.3f}")
        skip = percentiles(np, s["skip_ms"])
        ratio = skip["p50"] / floor["p50"]
        verdict = "meets" if ratio <= goal else "misses"
        print(f"p50 ratio to its floor: {ratio:.2f} (goal <= {goal}): {verdict}; "
              f"p99 ratio {skip['p99'] / floor['p99']:.2f}")


if __name__ == "__main__":
    main()
