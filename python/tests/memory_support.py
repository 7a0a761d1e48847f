"""Small shared pieces of the memory-method tests: a counting host embedder,
unit vectors, and engines built around them."""

import pathlib
import re
import time

import _keldarium_native as native

DIM = 8
KEY = bytes(range(32))
CLOSED = "Keldarium is closed"
NO_EMBEDDER = "No embedder configured. Pass an embedder to Keldarium() or call set_embedder()."

LICENCES = pathlib.Path("/usr/share/common-licenses")


def licence_sentences():
    """The sentences of this machine's licence texts, in file order, each once
    (long and short lines alike; the first ones that read as sentences)."""
    files = sorted(p for p in LICENCES.glob("*") if p.is_file()) if LICENCES.is_dir() else []
    texts, seen = [], set()
    for p in files:
        words = " ".join(p.read_text(errors="ignore").split())
        for t in re.split(r"(?<=[.!?])\s+", words):
            if 20 <= len(t) <= 200 and t not in seen:
                seen.add(t)
                texts.append(t)
    return texts


def exact(message):
    return "^" + re.escape(message) + "$"


def axis(i, dim=DIM):
    """The unit vector along axis i (modulo the dimension)."""
    v = [0.0] * dim
    v[i % dim] = 1.0
    return v


class CountingEmbedder:
    """A host embedder that maps each text to an axis picked from its
    characters, and remembers every text it was given."""

    def __init__(self, dim=DIM):
        self.dim = dim
        self.calls = []

    def encode(self, text):
        self.calls.append(text)
        return axis(sum(map(ord, text)), self.dim)


def open_engine(path=":memory:", encrypted=False, embedder=None):
    key = KEY if encrypted else None
    return native.Keldarium(path, DIM, embedder, key)


def as_a_host(write, tries=200):
    """Calls `write` and, refused with "ingest queue full", waits as long as
    the error asks and sends the same write again, as a host does."""
    for _ in range(tries):
        try:
            return write()
        except RuntimeError as e:
            match = re.match(r"ingest queue full .*retry after (\d+)ms", str(e))
            if not match:
                raise
            time.sleep(int(match.group(1)) / 1000)
    raise AssertionError(f"refused {tries} times for a full ingest queue")


def rows(db, sql, params=None):
    """Rows of a raw SQL query as tuples."""
    return [tuple(r.values()) for r in db._conn.execute(sql, params).fetchall()]
