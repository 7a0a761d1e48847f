"""Shared by the Python benchmarks: a write refused because the ingest queue
is full waits a moment and goes again, as the README tells a host to."""

import time


def retrying(call, pause=0.05):
    while True:
        try:
            return call()
        except RuntimeError as e:
            if not str(e).startswith("ingest queue full"):
                raise
            time.sleep(pause)
