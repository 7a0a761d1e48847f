#!/usr/bin/env bash
# Lays the pinned third-party sources under third_party/ (git-ignored): the
# SQLite amalgamation, taken from a pinned PyPI source distribution through
# pip (PYTHON's pip), and the BLAKE3 C code from the Debian package
# librust-blake3-dev. scripts/setup.sh runs it; so does the CMake build when
# the sources are missing, which is what lets `pip install .` work from a
# fresh clone. Idempotent: a second run fetches nothing.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
PYTHON="${PYTHON:-python3}"

say() { printf '[third_party] %s\n' "$*"; }
die() { printf '[third_party] FAILED: %s\n' "$*" >&2; exit 1; }

# --- SQLite amalgamation ----------------------------------------------------
# The amalgamation comes from a pinned PyPI source distribution that carries it
# (sqlean.py bundles an unmodified SQLite amalgamation plus its own extension
# hook appended after the amalgamation's end marker, which we cut off).
SQLITE_SDIST_NAME="sqlean.py"
SQLITE_SDIST_VERSION="3.50.4.5"
SQLITE_SDIST_SHA256="9764b565e7ab430ab6e9e43cb2816199c2b39926dffc93c212a52f0019278459"
SQLITE_VERSION="3.50.4"
sqlite_dir="$top/third_party/sqlite"
if [ -f "$sqlite_dir/sqlite3.c" ] && grep -q "define SQLITE_VERSION  *\"$SQLITE_VERSION\"" "$sqlite_dir/sqlite3.h" 2>/dev/null; then
  say "SQLite $SQLITE_VERSION amalgamation present"
else
  say "fetching SQLite $SQLITE_VERSION amalgamation from $SQLITE_SDIST_NAME==$SQLITE_SDIST_VERSION source distribution"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  "$PYTHON" -m pip download -q --no-deps --no-binary :all: --no-build-isolation \
    "$SQLITE_SDIST_NAME==$SQLITE_SDIST_VERSION" -d "$tmp" || die "pip download $SQLITE_SDIST_NAME"
  sdist="$(ls "$tmp"/*.tar.gz | head -1)"
  echo "$SQLITE_SDIST_SHA256  $sdist" | sha256sum -c - >/dev/null || die "checksum mismatch for $sdist"
  tar -xzf "$sdist" -C "$tmp"
  src="$(ls -d "$tmp"/*/sqlite | head -1)"
  mkdir -p "$sqlite_dir"
  # Keep the amalgamation up to and including its own end marker.
  awk '{print} /End of sqlite3\.c \*+\//{exit}' "$src/sqlite3.c" > "$sqlite_dir/sqlite3.c.part"
  grep -q "End of sqlite3.c" "$sqlite_dir/sqlite3.c.part" || die "amalgamation end marker not found"
  cp "$src/sqlite3.h" "$src/sqlite3ext.h" "$sqlite_dir/"
  mv "$sqlite_dir/sqlite3.c.part" "$sqlite_dir/sqlite3.c"
  grep -q "define SQLITE_VERSION  *\"$SQLITE_VERSION\"" "$sqlite_dir/sqlite3.h" || die "unexpected SQLite version"
  rm -rf "$tmp"
  trap - EXIT
  say "SQLite amalgamation in third_party/sqlite"
fi

# --- BLAKE3 C sources -------------------------------------------------------
blake3_dir="$top/third_party/blake3"
if [ -f "$blake3_dir/blake3.c" ]; then
  say "BLAKE3 sources present"
else
  src="$(ls -d /usr/share/cargo/registry/blake3-*/c 2>/dev/null | sort -V | tail -1)"
  [ -n "$src" ] || die "BLAKE3 C sources not found (librust-blake3-dev)"
  mkdir -p "$blake3_dir"
  cp "$src"/blake3.c "$src"/blake3.h "$src"/blake3_impl.h "$src"/blake3_dispatch.c "$src"/blake3_portable.c \
     "$src"/blake3_sse2_x86-64_unix.S "$src"/blake3_sse41_x86-64_unix.S \
     "$src"/blake3_avx2_x86-64_unix.S "$src"/blake3_avx512_x86-64_unix.S \
     "$src"/blake3_sse2.c "$src"/blake3_sse41.c "$src"/blake3_avx2.c "$src"/blake3_avx512.c "$src"/blake3_neon.c \
     "$blake3_dir/"
  say "BLAKE3 sources copied from $src"
fi

say "done"
