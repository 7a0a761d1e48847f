"""The examples of README.md run as they are written, each in an empty folder,
so the documentation cannot drift from what the module does."""

import os
import re
import pathlib

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.S | re.M)


def python_blocks():
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        # Padded so that a traceback names the README's own line numbers.
        blocks.append(pytest.param("\n" * line + match.group(1), id=f"README.md:{line}"))
    return blocks


@pytest.mark.parametrize("source", python_blocks())
def test_readme_example_runs(source, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    code = compile(source, str(README), "exec")
    namespace = {"__name__": "__readme__"}
    exec(code, namespace)
    # An example that leaves an engine open would keep its threads running.
    for value in namespace.values():
        close = getattr(value, "close", None)
        if type(value).__name__ == "Keldarium" and close is not None:
            close()


def test_readme_has_examples():
    assert python_blocks()
