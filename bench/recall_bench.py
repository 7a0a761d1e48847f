#!/usr/bin/env python3
"""Recall latency against its two floors, on the same vectors, machine and run.

Writes a fixed-seed mixture of Gaussian clusters (100,000 vectors of dimension
384 and held-out query vectors by default) into a work folder, then measures,
in alternating blocks round after round, so that the load of a shared
machine weighs on every side alike:

  * hnswlib's knn_query with k = 400 and ef = 800 on one thread, one query per
    call: what recall asks of its index (its fetch count of 20 x top_k = 200,
    which the delta index asks of the HNSW index twice over, with a
    candidate list of 800);
  * numpy brute force: one matrix-vector product over the normalised vectors
    and the top 10, one query per call (BLAS threads as numpy has them);
  * ours, through bench/recall_bench (C++, timed inside the driver): the
    vectors written into a database file, the engine reopened (the index is
    built at open), then recall with top_k 10 and a query vector, no query
    text, without and with reinforcement, and again with a query text (the
    keyword stage and the cold pass on), in two stores: (a) every
    importance 0.3, so the rescue finds nothing to compare, and (b) every
    importance 0.5, the default, so the rescue compares the query with every
    memory. For the breakdown, the index search and the rescue stage alone.

Goals: (a) p50 <= 1.5 x hnswlib's query; (b) p50 <= 1.0 x numpy brute force.

hnswlib and numpy are installed from the package index into the work folder
when they are not importable (benchmark time only; no test uses them).

  python3 bench/recall_bench.py --bench build-10-bench/bench/recall_bench
"""

import argparse
import importlib
import os
import subprocess
import sys
import time

TOP_K = 10
FETCH = min(20 * TOP_K, 500)
INDEX_K = 2 * FETCH  # the delta index asks its HNSW index for twice the fetch count
INDEX_EF = 800
BLAS_SETTLE_S = 0.5  # idle BLAS threads stop spinning well within this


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
    return x[: args.n], x[args.n:], labels


def syllable_words(rng, count, syllables):
    """Distinct made-up words ending in a vowel other than e, so that no
    stop list, irregular form or suffix rule of the keyword stage applies."""
    onsets, vowels = "bdfgklmnptvz", "aiou"
    words = set()
    while len(words) < count:
        words.add("".join(onsets[rng.integers(len(onsets))] + vowels[rng.integers(len(vowels))]
                          for _ in range(syllables)))
    return sorted(words)


def make_texts(np, args, labels):
    """Memory and query texts that follow the clusters: each cluster has its
    topic words, and every text mixes a few of them with common words drawn
    with falling frequency, as words of a language are."""
    rng = np.random.default_rng(args.seed + 1)
    vocab = syllable_words(rng, args.clusters * 12 + 3000, 3)
    topic = [vocab[c * 12:(c + 1) * 12] for c in range(args.clusters)]
    common = vocab[args.clusters * 12:]
    # Zipf's law past its first fifty ranks: the very frequent words of a
    # language are stop words, which the keyword stage drops anyway.
    weights = 1.0 / np.arange(51, len(common) + 51)
    weights /= weights.sum()

    def text(label, n_topic, n_common):
        words = [topic[label][j] for j in rng.choice(12, size=n_topic, replace=False)]
        words += [common[j] for j in rng.choice(len(common), size=n_common, p=weights)]
        rng.shuffle(words)
        return " ".join(words)

    texts = [text(int(c), 3, 5) for c in labels[: args.n]]
    query_texts = [text(int(c), 2, 1) for c in labels[args.n:]]
    return texts, query_texts


def percentiles(np, samples):
    a = np.asarray(samples, dtype=np.float64)
    return {"p50": float(np.percentile(a, 50)), "p99": float(np.percentile(a, 99)), "n": int(a.size)}


class Ours:
    """The C++ driver, answering one command a line."""

    def __init__(self, bench, workdir, reuse):
        cmd = [bench, "--data", workdir, "--db", os.path.join(workdir, "store.db"), "--reuse", "1" if reuse else "0"]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise SystemExit("recall_bench did not start")
        self.load_ms, self.open_ms, self.threads = float(ready[1]), float(ready[2]), int(ready[3])

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        return self.proc.stdout.readline().split()

    def timed(self, cmd, i):
        ms, count = self.ask(f"{cmd} {i}")
        return float(ms), int(count)

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait()


def build_peers(np, hnswlib, base, threads):
    n, dim = base.shape
    index = hnswlib.Index(space="cosine", dim=dim)
    index.init_index(max_elements=n, M=16, ef_construction=200, random_seed=100)
    start = time.perf_counter()
    index.add_items(base, np.arange(n), num_threads=threads)
    build = time.perf_counter() - start
    index.set_ef(INDEX_EF)
    index.set_num_threads(1)
    normed = base / np.linalg.norm(base, axis=1, keepdims=True)

    def hnsw(q):
        index.knn_query(q.reshape(1, -1), k=INDEX_K, num_threads=1)

    def brute(q):
        sims = normed @ (q / np.linalg.norm(q))
        top = np.argpartition(-sims, TOP_K)[:TOP_K]
        return top[np.argsort(-sims[top])]

    return build, hnsw, brute


def ms(fn, q):
    t = time.perf_counter()
    fn(q)
    return (time.perf_counter() - t) * 1e3


def run_store(ours, hnsw, brute, queries, rounds, importance, warmup=20):
    ours.ask(f"importance {importance}")
    for i in range(warmup):
        ours.timed("recall", i)
        ours.timed("recall_text", i)
        hnsw(queries[i % len(queries)])
        brute(queries[i % len(queries)])
    out = {k: [] for k in ("hnswlib", "numpy", "recall", "reinforce", "recall_text", "reinforce_text", "search",
                           "rescue")}
    counts = {"results": [], "rescued": [], "text_results": []}
    for _ in range(rounds):
        # Blocks of all queries, one measure after the other, round after
        # round: BLAS worker threads keep spinning for a while after a call,
        # so a query-by-query interleaving would time ours against them.
        for i in range(len(queries)):
            t, n = ours.timed("recall", i)
            out["recall"].append(t)
            counts["results"].append(n)
        for i in range(len(queries)):
            t, n = ours.timed("recall_text", i)
            out["recall_text"].append(t)
            counts["text_results"].append(n)
        for i in range(len(queries)):
            out["search"].append(ours.timed("search", i)[0])
        for i in range(len(queries)):
            t, n = ours.timed("rescue", i)
            out["rescue"].append(t)
            counts["rescued"].append(n)
        out["hnswlib"] += [ms(hnsw, q) for q in queries]
        out["numpy"] += [ms(brute, q) for q in queries]
        time.sleep(BLAS_SETTLE_S)
    # Reinforcement writes; one round shows its cost.
    for i in range(len(queries)):
        out["reinforce"].append(ours.timed("reinforce", i)[0])
    for i in range(len(queries)):
        out["reinforce_text"].append(ours.timed("reinforce_text", i)[0])
    return out, {k: sum(v) / len(v) for k, v in counts.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bench", required=True, help="path of the recall_bench binary")
    ap.add_argument("--workdir", default="build-10-bench/recall")
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--nq", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--noise", type=float, default=1.0, help="per-component spread around a centre")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--threads", type=int, default=os.cpu_count() or 1, help="threads of hnswlib's build")
    ap.add_argument("--reuse", action="store_true", help="keep the store of an earlier run with the same data")
    args = ap.parse_args()

    os.makedirs(args.workdir, exist_ok=True)
    np = ensure(args.workdir, "numpy", "numpy")
    hnswlib = ensure(args.workdir, "hnswlib", "hnswlib")
    base, queries, labels = make_data(np, args)
    texts, query_texts = make_texts(np, args, labels)
    for name, lines in (("texts.txt", texts), ("query_texts.txt", query_texts)):
        with open(os.path.join(args.workdir, name), "w") as f:
            f.write("\n".join(lines) + "\n")
    base.tofile(os.path.join(args.workdir, "base.f32"))
    queries.tofile(os.path.join(args.workdir, "queries.f32"))
    with open(os.path.join(args.workdir, "meta.txt"), "w") as f:
        f.write(f"{args.n} {args.dim} {args.nq}\n")

    build_s, hnsw, brute = build_peers(np, hnswlib, base, args.threads)
    ours = Ours(args.bench, args.workdir, args.reuse)
    stores = {}
    for key, importance in (("a", 0.3), ("b", 0.5)):
        stores[key] = run_store(ours, hnsw, brute, queries, args.rounds, importance)
    ours.close()

    print(f"\ndata: {args.n} x {args.dim}, {args.clusters} clusters, noise {args.noise}, {args.nq} queries x "
          f"{args.rounds} rounds, seed {args.seed}; {ours.threads} hardware threads")
    print(f"ours: loaded in {ours.load_ms / 1e3:.1f} s, reopened (index built) in {ours.open_ms / 1e3:.1f} s; "
          f"hnswlib build on {args.threads} threads {build_s:.1f} s")
    for key, label, floor_key, goal in (("a", "(a) every importance 0.3", "hnswlib", 1.5),
                                         ("b", "(b) every importance 0.5", "numpy", 1.0)):
        s, counts = stores[key]
        print(f"\n{label}: {counts['results']:.1f} results ({counts['text_results']:.1f} with the query text), "
              f"{counts['rescued']:.1f} rescued on average")
        print(f"{'measure':<46} {'p50 ms':>9} {'p99 ms':>9}")
        rows = (("hnswlib knn_query k=%d ef=%d, 1 thread" % (INDEX_K, INDEX_EF), "hnswlib"),
                ("numpy brute force, top 10", "numpy"),
                ("recall, no reinforcement", "recall"),
                ("recall, with reinforcement", "reinforce"),
                ("recall with query text, no reinforcement", "recall_text"),
                ("recall with query text, with reinforcement", "reinforce_text"),
                ("  index search alone (fetch %d)" % FETCH, "search"),
                ("  rescue stage alone", "rescue"))
        for name, k in rows:
            p = percentiles(np, s[k])
            print(f"{name:<46} {p['p50']:>9.3f} {p['p99']:>9.3f}")
        ours_p, floor_p = percentiles(np, s["recall"]), percentiles(np, s[floor_key])
        ratio = ours_p["p50"] / floor_p["p50"]
        print(f"p50 ratio to {floor_key}: {ratio:.2f} (goal <= {goal}: {'met' if ratio <= goal else 'missed'}); "
              f"p99 ratio {ours_p['p99'] / floor_p['p99']:.2f}; with reinforcement p50 ratio "
              f"{percentiles(np, s['reinforce'])['p50'] / floor_p['p50']:.2f}")
        text_p = percentiles(np, s["recall_text"])
        print(f"with the query text: p50 ratio to {floor_key} {text_p['p50'] / floor_p['p50']:.2f}, "
              f"p99 ratio {text_p['p99'] / floor_p['p99']:.2f}")

if __name__ == "__main__":
    main()
