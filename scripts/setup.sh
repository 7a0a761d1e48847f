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
# embedding runtime; nothing imports them at run time. pytest-xdist spreads
# the Python tests over several processes (`make pytest`, `make test`).
py_packages=(
  "scikit-build-core:scikit_build_core" "pytest:pytest" "pytest-xdist:xdist" "numpy:numpy" "cmake:cmake" "ninja:ninja"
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

# --- Third-party sources ---------------------------------------------------
PYTHON="$PYTHON" bash "$top/scripts/third_party.sh" || die "laying the third-party sources"

say "done"
