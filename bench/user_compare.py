#!/usr/bin/env python3
"""What a user calls, against the embedded stores agents pick instead, on one
machine in one run. Every figure below is measured in the same run as its
peer's, and printed with the ratio ours / peer:

  1. recall(sentence, top_k=10) with every default (query text, entity
     expansion, reinforcement), over real sentences (the text files under
     /usr/share/doc and /usr/share/common-licenses split into sentences,
     embedded with the built-in embedder; queries are held-out sentences of
     the same corpus), against Chroma's query on the same vectors. The same
     recall with parts switched off gives each part's share: entity
     expansion (expand_entities=False), the text stages (query by embedding
     only), reinforcement (skip_reinforce=True).
  2. recall p50 by embedding (top_k 10, other options at their defaults, no
     query text) at the default importance on 100,000 x 384 clustered
     vectors, against Chroma's query p50 on the same data and queries.
  3. memory serving those 100,000 x 384: PSS from smaps_rollup, anonymous
     and file-backed apart, after open and at peak (sampled every 10 ms from
     outside while the process opens the store and runs the queries of 2),
     ours and Chroma's, each in a fresh process.
  4. record_batch of 256 at 100,000 stored with the delta buffer at its
     default, retrying on IngestQueueFull as the README says (the sleeps
     count), against sqlite-vec inserting the same rows and vectors, 256 to
     a transaction, into a table of 100,000.

The peers live in the benchmark's own virtual environment, never in the
project's. Make it once, then run with the module of a build on the path:

  python3 bench/user_compare.py --setup            # makes bench/.venv
  PYTHONPATH=build/python bench/.venv/bin/python bench/user_compare.py

--sentences 100000 adds the larger real-sentence store (it takes a while).
"""

import argparse
import gzip
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VENV = os.path.join(HERE, ".venv")
# The interpreter's own sqlite3 may be built without extension loading;
# pysqlite3-binary carries a SQLite that has it.
PEERS = ["chromadb", "sqlite-vec", "pysqlite3-binary", "numpy"]
TOP_K = 10
BATCH = 256
RETRY = re.compile(r"ingest queue full .*retry after (\d+)ms")


def setup():
    if not os.path.exists(os.path.join(VENV, "bin", "python")):
        subprocess.check_call([sys.executable, "-m", "venv", VENV])
    subprocess.check_call([os.path.join(VENV, "bin", "python"), "-m", "pip", "install", "--quiet"] + PEERS)
    print("peers installed into", VENV)


# ---------------------------------------------------------------- data

def doc_files():
    for root in ("/usr/share/doc", "/usr/share/common-licenses"):
        for dirpath, _, files in os.walk(root):
            for f in sorted(files):
                yield os.path.join(dirpath, f)


def read_text(path):
    try:
        if os.path.islink(path) or os.path.getsize(path) > 4 << 20:
            return ""
        opener = gzip.open if path.endswith(".gz") else open
        with opener(path, "rb") as fh:
            raw = fh.read(4 << 20)
        if b"\0" in raw[:4096]:
            return ""
        return raw.decode("utf-8")
    except (OSError, UnicodeDecodeError, EOFError, gzip.BadGzipFile):
        return ""


SENTENCE_END = re.compile(r"(?<=[.!?])\s+(?=[A-Z\"'(])")


def real_sentences(need, seed):
    """Distinct sentences of 40 to 300 characters with at least six words,
    in a fixed shuffled order."""
    seen, out = set(), []
    for path in doc_files():
        text = read_text(path)
        if not text:
            continue
        text = re.sub(r"\s+", " ", text)
        for s in SENTENCE_END.split(text):
            s = s.strip()
            if 40 <= len(s) <= 300 and len(s.split()) >= 6 and sum(c.isalpha() for c in s) > len(s) // 2:
                if s not in seen:
                    seen.add(s)
                    out.append(s)
    random.Random(seed).shuffle(out)
    return out[:need]


def clustered(np, n, nq, dim, seed, clusters=100, noise=0.35):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim))
    labels = rng.integers(clusters, size=n + nq)
    x = (centres[labels] + noise * rng.standard_normal((n + nq, dim))).astype(np.float32)
    return x[:n], x[n:]


# ---------------------------------------------------------------- helpers

class Retrying:
    """Calls a write, sleeping and retrying on IngestQueueFull as the README
    shows; counts the retries."""

    def __init__(self):
        self.retries = 0

    def __call__(self, fn, *args, **kwargs):
        for _ in range(10000):
            try:
                return fn(*args, **kwargs)
            except RuntimeError as e:
                m = RETRY.match(str(e))
                if not m:
                    raise
                self.retries += 1
                time.sleep(int(m.group(1)) / 1000)
        raise RuntimeError("the ingest queue stayed full")


def timed(fn, items, warm=5):
    for x in items[:warm]:
        fn(x)
    out = []
    for x in items:
        t0 = time.perf_counter()
        fn(x)
        out.append(time.perf_counter() - t0)
    return out


def ms(xs):
    return 1000 * statistics.median(xs)


def ratio_line(label, ours, peer, unit="ms", peer_name="Chroma"):
    r = ours / peer if peer else float("nan")
    print(f"  {label:<58} ours {ours:10.3f} {unit}   {peer_name} {peer:10.3f} {unit}   ratio {r:6.2f}x")
    return r


def as_list(v):
    return v.tolist() if hasattr(v, "tolist") else v


def fill_ours(kd, path, texts, vectors, dim, batch=5000, importance=0.5):
    """Writes the store through record_batch in batches larger than the delta
    buffer (each is folded into the index before the call returns), then
    closes it so that the measured engine opens it as a user would."""
    db = kd.Keldarium.with_default(path) if dim == 64 else kd.Keldarium(path, dim)
    write = Retrying()
    for at in range(0, len(texts), batch):
        # Rows of a numpy array become lists one batch at a time: a million
        # vectors of 384 held as Python floats would take about 12 GB.
        items = [{"text": texts[i], "embedding": as_list(vectors[i]), "importance": importance}
                 for i in range(at, min(at + batch, len(texts)))]
        write(db.record_batch, items)
    db.close()


def chroma_collection(chromadb, path, vectors, ids, docs=None):
    client = chromadb.PersistentClient(path=path)
    col = client.create_collection("bench", metadata={"hnsw:space": "cosine"})
    step = min(5000, client.get_max_batch_size())
    for at in range(0, len(ids), step):
        kw = {"ids": ids[at:at + step], "embeddings": vectors[at:at + step]}
        if docs is not None:
            kw["documents"] = docs[at:at + step]
        col.add(**kw)
    return client, col


# ---------------------------------------------------------------- 1. sentences

def bench_sentences(kd, chromadb, np, work, n, nq, seed):
    print(f"\n1. recall(sentence, top_k={TOP_K}) with every default, {n:,} real sentences, built-in embedder")
    cache = os.path.join(work, f"sentences-{seed}.json")
    if not os.path.exists(cache):
        with open(cache, "w") as fh:
            json.dump(real_sentences(10 ** 9, seed), fh)
    with open(cache) as fh:
        sentences = json.load(fh)[: n + nq]
    n = len(sentences) - nq
    texts, queries = sentences[:n], sentences[n:]
    path = os.path.join(work, f"sentences-{n}.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    embedder = kd.Keldarium.with_default(os.path.join(work, "embed-only.db"))
    t0 = time.perf_counter()
    vectors = [list(embedder.embed(t)) for t in texts]
    qvecs = [list(embedder.embed(q)) for q in queries]
    embedder.close()
    print(f"  embedded {n + nq:,} sentences in {time.perf_counter() - t0:.1f} s")
    t0 = time.perf_counter()
    fill_ours(kd, path, texts, vectors, 64)
    print(f"  stored in {time.perf_counter() - t0:.1f} s")

    db = kd.Keldarium.with_default(path)
    pairs = list(zip(queries, qvecs))
    variants = {
        "defaults": lambda p: db.recall(p[0], top_k=TOP_K),
        "expand_entities=False": lambda p: db.recall(p[0], top_k=TOP_K, expand_entities=False),
        "skip_reinforce=True": lambda p: db.recall(p[0], top_k=TOP_K, skip_reinforce=True),
        "by embedding, expand_entities=False": lambda p: db.recall(query_embedding=p[1], top_k=TOP_K,
                                                                   expand_entities=False),
    }
    ours = {k: [] for k in variants}
    for p in pairs[:5]:
        for fn in variants.values():
            fn(p)
    # Every variant of one query runs back to back, in an order drawn anew for
    # each query: timed in blocks, a variant's figure would carry the load and
    # the state (caches, the write-ahead log) of its place in the run, and the
    # differences between variants (the shares below) would not be theirs.
    order_rng = random.Random(11)
    for _ in range(2):
        for p in pairs:
            names = list(variants)
            order_rng.shuffle(names)
            for k in names:
                t0 = time.perf_counter()
                variants[k](p)
                ours[k].append(time.perf_counter() - t0)
    db.close()

    cdir = os.path.join(work, f"chroma-sentences-{n}")
    shutil.rmtree(cdir, ignore_errors=True)
    client, col = chroma_collection(chromadb, cdir, vectors, [str(i) for i in range(n)], texts)
    peer = timed(lambda v: col.query(query_embeddings=[v], n_results=TOP_K), qvecs) * 1
    peer += timed(lambda v: col.query(query_embeddings=[v], n_results=TOP_K), qvecs)
    del col, client

    base = ms(peer)
    r = ratio_line("recall(sentence) with every default (median)", ms(ours["defaults"]), base)
    for k in list(variants)[1:]:
        ratio_line(f"  {k}", ms(ours[k]), base)
    full = ms(ours["defaults"])
    graph = full - ms(ours["expand_entities=False"])
    reinforce = full - ms(ours["skip_reinforce=True"])
    text = ms(ours["expand_entities=False"]) - ms(ours["by embedding, expand_entities=False"])
    rest = full - graph - reinforce - text
    print(f"  shares of a recall: entity expansion {graph:.2f} ms ({100 * graph / full:.0f}%), text stages "
          f"(keyword, cold pass, mood, demand) {text:.2f} ms ({100 * text / full:.0f}%), reinforcement "
          f"{reinforce:.2f} ms ({100 * reinforce / full:.0f}%), the rest (search, rescue, selection, hydration, "
          f"stamps) {rest:.2f} ms ({100 * rest / full:.0f}%)")
    return {f"recall_sentences_{n}": r}


# ---------------------------------------------------------------- 2-3. clustered

def clustered_store(kd, np, work, n, dim, seed):
    x, q = clustered(np, n, 200, dim, seed)
    path = os.path.join(work, f"clustered-{n}x{dim}.db")
    if not os.path.exists(path):
        t0 = time.perf_counter()
        fill_ours(kd, path + ".tmp", [f"memory {i} of cluster data" for i in range(n)], x, dim)
        for suffix in ("-wal", "-shm"):
            if os.path.exists(path + ".tmp" + suffix):
                os.remove(path + ".tmp" + suffix)
        os.rename(path + ".tmp", path)
        print(f"  stored {n:,} x {dim} in {time.perf_counter() - t0:.1f} s")
    return path, x, q


def fresh_copy(path, name):
    """A copy of a closed store, so that what one measurement writes
    (reinforcement) never reaches the next."""
    copy = os.path.join(os.path.dirname(path), name)
    for suffix in ("-wal", "-shm"):
        if os.path.exists(copy + suffix):
            os.remove(copy + suffix)
    shutil.copyfile(path, copy)
    return copy


def bench_clustered_recall(kd, chromadb, np, work, n, dim, seed, store):
    print(f"\n2. recall p50 by embedding, top_k {TOP_K}, default importance, {n:,} x {dim} clustered")
    path, x, q = store
    path = fresh_copy(path, "recall-copy.db")
    qs = q.tolist()
    db = kd.Keldarium(path, dim)
    ours = timed(lambda v: db.recall(query_embedding=v, top_k=TOP_K), qs)
    db.close()
    cdir = os.path.join(work, f"chroma-clustered-{n}x{dim}")
    if not os.path.exists(cdir):
        client, col = chroma_collection(chromadb, cdir, x, [str(i) for i in range(n)])
        del col, client
    client = chromadb.PersistentClient(path=cdir)
    col = client.get_collection("bench")
    peer = timed(lambda v: col.query(query_embeddings=[v], n_results=TOP_K), qs)
    db = kd.Keldarium(path, dim)
    ours += timed(lambda v: db.recall(query_embedding=v, top_k=TOP_K), qs)
    db.close()
    peer += timed(lambda v: col.query(query_embeddings=[v], n_results=TOP_K), qs)
    return {f"recall_p50_clustered_{n}": ratio_line("recall p50", ms(ours), ms(peer))}


def smaps(pid="self"):
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as fh:
        for line in fh:
            parts = line.split()
            if len(parts) >= 2 and parts[0].endswith(":") and parts[1].isdigit():
                out[parts[0][:-1]] = int(parts[1]) * 1024
    return {"pss": out.get("Pss", 0), "anon": out.get("Pss_Anon", 0), "file": out.get("Pss_File", 0),
            "rss": out.get("Rss", 0)}


def memory_child(side, path, dim, queries_path):
    """Runs in its own process: opens the store, reports PSS after open, runs
    the queries. The parent samples the peak from outside, since opening
    holds the interpreter lock that a sampling thread here would need."""
    import numpy as np
    qs = np.load(queries_path).tolist()
    before = smaps()
    if side == "ours":
        import _keldarium_native as kd
        db = kd.Keldarium(path, dim)
        query = lambda v: db.recall(query_embedding=v, top_k=TOP_K)
    else:
        import chromadb
        col = chromadb.PersistentClient(path=path).get_collection("bench")
        query = lambda v: col.query(query_embeddings=[v], n_results=TOP_K)
    query(qs[0])
    time.sleep(0.3)
    after_open = smaps()
    for v in qs:
        query(v)
    print(json.dumps({"interpreter": before, "open": after_open, "end": smaps(),
                      "hwm_rss": int(open("/proc/self/status").read().split("VmHWM:")[1].split()[0]) * 1024}))


def run_sampled(cmd):
    """Runs a child, sampling its PSS every 10 ms; returns its last output line
    as JSON with the sampled peak added."""
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    peak = {"pss": 0, "anon": 0, "file": 0, "rss": 0}
    while proc.poll() is None:
        try:
            s = smaps(proc.pid)
            for k in peak:
                peak[k] = max(peak[k], s[k])
        except (OSError, ValueError):
            pass
        time.sleep(0.01)
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(err)
    res = json.loads(out.strip().splitlines()[-1])
    for k in peak:
        peak[k] = max(peak[k], res["open"][k], res["end"][k])
    res["peak"] = peak
    return res


def bench_memory(np, work, n, dim, store):
    print(f"\n3. memory serving {n:,} x {dim} (PSS from smaps_rollup, each side in a fresh process)")
    path, x, q = store
    qpath = os.path.join(work, "queries.npy")
    np.save(qpath, q)
    cdir = os.path.join(work, f"chroma-clustered-{n}x{dim}")
    res = {}
    for side, p in (("ours", fresh_copy(path, "memory-copy.db")), ("chroma", cdir)):
        res[side] = run_sampled([sys.executable, __file__, "--memory-child", side, p, str(dim), qpath])
    mb = 1 << 20
    ratios = {}
    for when in ("open", "peak"):
        o, c = res["ours"][when], res["chroma"][when]
        ratios[f"pss_{when}"] = ratio_line(f"PSS after {when}" if when == "open" else "PSS at peak",
                                           o["pss"] / mb, c["pss"] / mb, "MB")
        ratio_line("  anonymous", o["anon"] / mb, c["anon"] / mb, "MB")
        ratio_line("  file-backed", o["file"] / mb, c["file"] / mb, "MB")
    ratio_line("  RSS at peak (VmHWM)", res["ours"]["hwm_rss"] / mb, res["chroma"]["hwm_rss"] / mb, "MB")
    ratio_line("  the interpreter before opening (PSS)", res["ours"]["interpreter"]["pss"] / mb,
               res["chroma"]["interpreter"]["pss"] / mb, "MB")
    return ratios


# ---------------------------------------------------------------- 4. record_batch

def row_fields(i):
    return (f"batch memory {i} about the staging deploy and its migration", "episodic", 0.5, 0.0, 604800.0,
            "{}", "default", 1.0, "general", "user")


def bench_record_batch(kd, np, work, n, dim, store, batches):
    print(f"\n4. record_batch of {BATCH} at {n:,} stored, delta buffer at its default, {batches} batches")
    import sqlite_vec
    try:
        import pysqlite3 as sqlite3
    except ImportError:
        import sqlite3
    path, x, _ = store
    rng = np.random.default_rng(7)
    new = (x[rng.integers(n, size=batches * BATCH)] + 0.05 * rng.standard_normal((batches * BATCH, dim))).astype(
        np.float32)
    rows = [row_fields(i) for i in range(batches * BATCH)]

    copy = fresh_copy(path, "record-batch.db")
    db = kd.Keldarium(copy, dim)
    write = Retrying()
    vecs = new.tolist()
    t0 = time.perf_counter()
    for b in range(batches):
        items = [{"text": rows[i][0], "memory_type": rows[i][1], "importance": rows[i][2], "valence": rows[i][3],
                  "half_life": rows[i][4], "metadata": {}, "namespace": rows[i][6], "certainty": rows[i][7],
                  "domain": rows[i][8], "source": rows[i][9], "embedding": vecs[i]}
                 for i in range(b * BATCH, (b + 1) * BATCH)]
        write(db.record_batch, items)
    ours_s = time.perf_counter() - t0
    db.close()

    vpath = os.path.join(work, f"sqlite-vec-{n}x{dim}.db")
    if not os.path.exists(vpath):
        con = sqlite3.connect(vpath + ".tmp")
        con.enable_load_extension(True)
        sqlite_vec.load(con)
        con.execute("PRAGMA journal_mode=WAL")
        con.execute("CREATE TABLE memories (id INTEGER PRIMARY KEY, text TEXT, type TEXT, importance REAL, "
                    "valence REAL, half_life REAL, metadata TEXT, namespace TEXT, certainty REAL, domain TEXT, "
                    "source TEXT, created_at REAL)")
        con.execute(f"CREATE VIRTUAL TABLE vec_memories USING vec0(embedding float[{dim}])")
        for at in range(0, n, 5000):
            with con:
                for i in range(at, min(at + 5000, n)):
                    con.execute("INSERT INTO memories VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                                (i + 1,) + row_fields(i) + (time.time(),))
                    con.execute("INSERT INTO vec_memories (rowid, embedding) VALUES (?, ?)",
                                (i + 1, x[i].tobytes()))
        con.close()
        os.rename(vpath + ".tmp", vpath)
    vcopy = os.path.join(work, "sqlite-vec-copy.db")
    shutil.copyfile(vpath, vcopy)
    con = sqlite3.connect(vcopy)
    con.enable_load_extension(True)
    sqlite_vec.load(con)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=NORMAL")
    t0 = time.perf_counter()
    for b in range(batches):
        with con:
            for i in range(b * BATCH, (b + 1) * BATCH):
                con.execute("INSERT INTO memories VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                            (n + i + 1,) + rows[i] + (time.time(),))
                con.execute("INSERT INTO vec_memories (rowid, embedding) VALUES (?, ?)",
                            (n + i + 1, new[i].tobytes()))
    peer_s = time.perf_counter() - t0
    con.close()
    items = batches * BATCH
    ours_rate, peer_rate = items / ours_s, items / peer_s
    print(f"  ours {ours_rate:,.0f} items/s with {write.retries} IngestQueueFull retries; "
          f"sqlite-vec {peer_rate:,.0f} items/s")
    r = ours_rate / peer_rate
    print(f"  {'rate ours / sqlite-vec':<58} {r:6.2f}x")
    return {"record_batch_rate_vs_sqlite_vec": r}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--setup", action="store_true", help="make bench/.venv with the peers and stop")
    ap.add_argument("--work", default=os.path.join(HERE, ".work-user-compare"))
    ap.add_argument("--sentences", type=int, nargs="+", default=[20000])
    ap.add_argument("--sentence-queries", type=int, default=200)
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--batches", type=int, default=40)
    ap.add_argument("--only", nargs="*", default=["sentences", "recall", "memory", "record_batch"])
    ap.add_argument("--seed", type=int, default=11)
    ap.add_argument("--memory-child", nargs=4, metavar=("SIDE", "PATH", "DIM", "QUERIES"))
    args = ap.parse_args()
    if args.setup:
        return setup()
    if args.memory_child:
        side, path, dim, queries = args.memory_child
        return memory_child(side, path, int(dim), queries)
    try:
        import chromadb
        import numpy as np
    except ImportError:
        sys.exit("the peers are missing: run `python3 bench/user_compare.py --setup` and use bench/.venv/bin/python")
    import _keldarium_native as kd
    os.makedirs(args.work, exist_ok=True)
    print(f"chromadb {chromadb.__version__}, numpy {np.__version__}, python {sys.version.split()[0]}")
    ratios = {}
    if "sentences" in args.only:
        for n in args.sentences:
            ratios.update(bench_sentences(kd, chromadb, np, args.work, n, args.sentence_queries, args.seed))
    if {"recall", "memory", "record_batch"} & set(args.only):
        store = clustered_store(kd, np, args.work, args.n, args.dim, args.seed)
        if "recall" in args.only:
            ratios.update(bench_clustered_recall(kd, chromadb, np, args.work, args.n, args.dim, args.seed, store))
        if "memory" in args.only:
            if not os.path.exists(os.path.join(args.work, f"chroma-clustered-{args.n}x{args.dim}")):
                bench_clustered_recall(kd, chromadb, np, args.work, args.n, args.dim, args.seed, store)
            ratios.update(bench_memory(np, args.work, args.n, args.dim, store))
        if "record_batch" in args.only:
            ratios.update(bench_record_batch(kd, np, args.work, args.n, args.dim, store, args.batches))
    print("\nratios (ours / peer; for record_batch, ours' rate / sqlite-vec's):")
    for k, v in ratios.items():
        print(f"  {k:<40} {v:6.2f}")


if __name__ == "__main__":
    main()
