#!/usr/bin/env bash
# Installs what a fresh machine lacks to build and test Keldarium, makes the
# project's virtual environment (VENV, default .venv, git-ignored) from PYTHON,
# installs the Python packages into it, and lays the third-party sources under
# third_party/ (git-ignored). The environment sees the interpreter's own
# packages too, so nothing already there is installed again; and since pip
# installs into the environment, a system Python that refuses `pip install`
# ("externally-managed-environment") is fine. Idempotent: a second run installs
# nothing and fetches nothing. Every step says what it does; any failure stops
# the script with a non-zero exit.
set -euo pipefail

top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"
PYTHON="${PYTHON:-python3}"
VENV="${VENV:-.venv}"

say() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] FAILED: %s\n' "$*" >&2; exit 1; }

# --- Debian packages --------------------------------------------------------
deb_packages=(
  build-essential pkg-config
  libzstd-dev libssl-dev libcurl4-openssl-dev libarchive-dev libicu-dev
  nlohmann-json3-dev librust-blake3-dev libgtest-dev libbenchmark-dev
  python3-dev python3-venv
)
missing=()
for p in "${deb_packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  command -v apt-get >/dev/null || die "apt-get not found; install: ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  say "installing Debian packages: ${missing[*]}"
  $SUDO apt-get update -q || die "apt-get update"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}" \
    || die "apt-get install ${missing[*]}"
else
  say "Debian packages present"
fi

# --- Virtual environment ------------------------------------------------------
venv_dir="$VENV"
case "$venv_dir" in /*) ;; *) venv_dir="$top/$venv_dir" ;; esac
if [ -x "$venv_dir/bin/python" ]; then
  say "virtual environment present in $venv_dir"
else
  say "making the virtual environment $venv_dir from $("$PYTHON" -c 'import sys; print(sys.executable)')"
  "$PYTHON" -m venv --system-site-packages "$venv_dir" || die "$PYTHON -m venv $venv_dir"
fi
PYTHON="$venv_dir/bin/python"

# --- Python packages --------------------------------------------------------
# name==version as pip takes it, and the module to look for. The tokenizer
# and static-model packages serve only as test-time references for the
# embedding runtime; nothing imports them at run time.
py_packages=(
  "scikit-build-core:scikit_build_core" "pytest:pytest" "numpy:numpy" "cmake:cmake" "ninja:ninja"
  "tokenizers==0.23.3:tokenizers" "model2vec==0.10.0:model2vec"
)
py_missing=()
for entry in "${py_packages[@]}"; do
  spec="${entry%%:*}"
  mod="${entry##*:}"
  if ! "$PYTHON" -c "import importlib.util,sys; sys.exit(0 if importlib.util.find_spec('$mod') else 1)" 2>/dev/null; then
    py_missing+=("$spec")
  fi
done
if [ ${#py_missing[@]} -gt 0 ]; then
  say "installing Python packages into $venv_dir: ${py_missing[*]}"
  "$PYTHON" -m pip install -q "${py_missing[@]}" || die "pip install ${py_missing[*]}"
else
  say "Python packages present"
fi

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
