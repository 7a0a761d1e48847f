#!/usr/bin/env python3
"""Built-in embedder throughput against model2vec's Python runtime.

Both runtimes embed the same texts with the same model folder (the carried
potion-2M model by default) in one run:
- single: one text per call, texts per second;
- batch: 1,000 texts per call, texts per second;
- first call: for ours, the built-in embedder's first embedding (carried
  files written to a fresh temporary folder, model loaded, one text
  embedded); for model2vec, from_pretrained plus one encode.

Ours is measured through the test helper `embed_cli` (built with the C++
tests: core/tests/embed_cli in a build folder). model2vec is a peer installed
from PyPI at benchmark time (pip install model2vec); nothing here is a test.

    python3 bench/embedder_bench.py [--cli build/core/tests/embed_cli] [--model DIR] [--texts N]
"""

from __future__ import annotations

import argparse
import json
import random
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

WORDS = (
    "the a user agent memory prefers meeting tomorrow project deadline stored recalled vector search "
    "morning coffee tea green report quarterly revenue grew customers asked about pricing support ticket "
    "bug fixed deployed release notes database index query latency improved by percent after change "
    "travel Paris Berlin flight booked hotel reservation café naïve résumé 東京 大阪 emoji 🙂 done!"
).split()


def corpus(n: int, seed: int = 7) -> list[str]:
    rng = random.Random(seed)
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 40))) for _ in range(n)]


def find_cli(explicit: str | None) -> Path:
    if explicit:
        return Path(explicit)
    for build in ["build-bench", "build", *sorted(p.name for p in ROOT.glob("build*"))]:
        cand = ROOT / build / "core" / "tests" / "embed_cli"
        if cand.is_file():
            return cand
    raise SystemExit("embed_cli not found; build the C++ tests or pass --cli")


def rate(fn, per_call: float, min_seconds: float = 1.0) -> float:
    calls = 0
    start = time.perf_counter()
    while True:
        fn()
        calls += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return calls * per_call / elapsed


def bench_model2vec(model_dir: Path, texts: list[str]) -> dict:
    start = time.perf_counter()
    from model2vec import StaticModel

    model = StaticModel.from_pretrained(str(model_dir))
    model.encode(texts[0])
    first_ms = (time.perf_counter() - start) * 1e3
    it = iter(range(1 << 62))
    single = rate(lambda: model.encode(texts[next(it) % len(texts)]), 1.0)
    batch = texts[:1000]
    batch_rate = rate(lambda: model.encode(batch, use_multiprocessing=False), float(len(batch)))
    return {"first_call_ms": first_ms, "single_texts_per_s": single, "batch_texts_per_s": batch_rate}


def main() -> None:
    ap = argparse.ArgumentParser(description="built-in embedder vs model2vec")
    ap.add_argument("--cli")
    ap.add_argument("--model", default=str(ROOT / "core" / "resources" / "potion-2M"))
    ap.add_argument("--texts", type=int, default=5000)
    args = ap.parse_args()
    texts = corpus(args.texts)
    cli = find_cli(args.cli)

    proc = subprocess.run(
        [str(cli), "bench", args.model], input=json.dumps(texts).encode(), capture_output=True, check=True
    )
    ours = json.loads(proc.stdout)
    peer = bench_model2vec(Path(args.model), texts)

    print(f"texts: {len(texts)} (batch {ours['batch_size']}), model: {args.model}")
    print(f"{'':28}{'keldarium':>14}{'model2vec':>14}{'ratio':>9}")
    rows = [
        ("single embed, texts/s", ours["single_texts_per_s"], peer["single_texts_per_s"]),
        ("batch of 1,000, texts/s", ours["batch_texts_per_s"], peer["batch_texts_per_s"]),
    ]
    for name, a, b in rows:
        print(f"{name:28}{a:14,.0f}{b:14,.0f}{a / b:8.1f}x")
    print(f"{'first call, ms':28}{ours['builtin_first_call_ms']:14.1f}{peer['first_call_ms']:14.1f}")
    print(f"{'  (files already in place)':28}{ours['builtin_first_call_warm_files_ms']:14.1f}")
    print(f"{'model folder load, ms':28}{ours['load_ms']:14.1f}")


if __name__ == "__main__":
    main()
