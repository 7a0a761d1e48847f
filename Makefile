# make demo : set up, build and install the module into the project's virtual
#             environment (.venv), run the example.
# make test : set up, build, run the C++ tests under ASan/UBSan, the thread
#             tests under TSan, and the Python tests, side by side on JOBS
#             slots.
#
# PYTHON is the interpreter the virtual environment is made from; everything
# after the set-up runs with the environment's own interpreter, so a system
# Python that refuses `pip install` ("externally-managed-environment") works.
PYTHON ?= python3
VENV ?= .venv
VPY := $(CURDIR)/$(VENV)/bin/python
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
WHEEL_BUILD ?= build/wheel

# Tools the set-up installed into the environment (cmake, ninja) come first.
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)

# ccache, when the machine has it, keyed on paths relative to the checkout so
# that another clone of the same sources reuses its results.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CCACHE_BASEDIR := $(CURDIR)
LAUNCHER := -DCMAKE_C_COMPILER_LAUNCHER=$(CCACHE) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE)
endif

# Each build passes -j$(JOBS) to ninja, except under `make test`, where the
# builds and test runs share make's JOBS slots and ninja takes its slots from
# make's pool (an explicit -j would make it ignore the pool).
NINJA_JOBS ?= -j$(JOBS)

# The plain tree: optimised as RelWithDebInfo is (-O2, asserts off) but with
# no debug information, which made each compile half as long again and the
# module 200 MB; nothing here reads it. Add it with PLAIN_FLAGS='-O2 -g -DNDEBUG'.
PLAIN_FLAGS ?= -O2 -DNDEBUG

# The core library compiled a batch of files at a time in the trees make
# builds (about half the compile time); the wheel `pip install .` builds
# compiles it file by file. UNITY=OFF here does the same.
UNITY ?= ON

# The sanitizer trees compile in larger batches: four of the library's 121
# files, three of the C++ test files (one in the thread checker's tree). Each
# shared inline function and template instance is then optimised and
# instrumented fewer times, which took about a fifth of the CPU off their
# builds; under `make test` another tree or test run keeps the cores busy
# beside the few long compiles. The plain tree, built alone first, keeps
# batches of 8 so that its compiles fill the cores.
SANITIZER_UNITY_BATCH ?= 31
SANITIZER_TEST_UNITY_BATCH ?= 26

# Sanitizer trees: optimised a little so the tests run at a useful speed,
# asserts kept, no debug information (function names still show in reports).
SANITIZER_FLAGS = -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DKELDARIUM_BUILD_PYTHON=OFF -DKELDARIUM_BUILD_TESTS=ON -DKELDARIUM_UNITY=$(UNITY) $(LAUNCHER) \
  -DKELDARIUM_UNITY_BATCH=$(SANITIZER_UNITY_BATCH) -DKELDARIUM_TEST_UNITY_BATCH=$(SANITIZER_TEST_UNITY_BATCH) \
  -DKELDARIUM_SQLITE_ARCHIVE=$(SQLITE_ARCHIVE)

.PHONY: all setup configure build pybuild install ctest pytest sqlite-archive asan-build asan tsan-build tsan test demo bench clean

all: build

setup:
	PYTHON="$(PYTHON)" VENV="$(VENV)" bash scripts/setup.sh

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release "-DCMAKE_C_FLAGS_RELEASE=$(PLAIN_FLAGS)" \
	  "-DCMAKE_CXX_FLAGS_RELEASE=$(PLAIN_FLAGS)" -DKELDARIUM_BUILD_TESTS=ON -DKELDARIUM_UNITY=$(UNITY) -DPython3_EXECUTABLE=$(VPY) $(LAUNCHER)

# Everything: the module, the C++ tests, the tools.
build: configure
	+cmake --build $(BUILD) $(NINJA_JOBS)

# What the Python tests need: the module, the argument-layer test module and
# the embedding tool the conformance tests compare with.
pybuild: configure
	+cmake --build $(BUILD) $(NINJA_JOBS) --target _keldarium_native _keldarium_argtest embed_cli

install: setup
	$(VPY) -m pip install --no-build-isolation --no-deps -q --config-settings=build-dir=$(WHEEL_BUILD) .
	@$(VPY) -c "import _keldarium_native as m; print('[make] module installed in $(VENV):', m.__file__)"
	@echo "[make] use it with $(VENV)/bin/python, or after: . $(VENV)/bin/activate"

# The C++ tests in the plain build (not part of `make test`, which runs them
# under ASan/UBSan instead).
ctest: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The tests import the module from the build folder (it comes first on the
# path), so a test run does not compile everything a second time for the wheel.
# They run on PYTEST_WORKERS processes (pytest-xdist), each test in a folder
# of its own; PYTEST_WORKERS=0 runs them in this one process.
PYTEST_WORKERS ?= $(JOBS)
pytest: pybuild
	PYTHONPATH=$(CURDIR)/$(BUILD)/python KELDARIUM_PYTEST_BUILD_DIR=$(CURDIR)/$(BUILD)/python-test \
	  KELDARIUM_EMBED_CLI=$(CURDIR)/$(BUILD)/core/tests/embed_cli $(VPY) -m pytest -q -n $(PYTEST_WORKERS) python/tests

# SQLite is compiled the same way (optimised, not instrumented) in every
# tree: the sanitizer trees link the plain tree's archive.
SQLITE_ARCHIVE := $(CURDIR)/$(BUILD)/third_party_build/libkd_sqlite.a
sqlite-archive: configure
	+cmake --build $(BUILD) $(NINJA_JOBS) --target kd_sqlite

# Every C++ test under AddressSanitizer and UndefinedBehaviorSanitizer; the
# test files themselves unoptimised and not instrumented (see
# core/tests/CMakeLists.txt).
asan-build: setup sqlite-archive
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DKELDARIUM_SANITIZE=ON $(SANITIZER_FLAGS) -DKELDARIUM_TESTS_OPTIMIZE=-O0
	+cmake --build $(ASAN_BUILD) $(NINJA_JOBS) --target keldarium_core_tests
asan: asan-build
	+cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

# The concurrency tests (workers, delta index, compaction, parallel index
# build, record groups, checkpoints, the recall pool, the keyword statements,
# the rescue scan running beside the vector search, the early drop's plan
# over shares and the kept threads the keyword reads start on) again under
# ThreadSanitizer. Only the test files that hold them are compiled there.
TSAN_TESTS ?= Materializer|Delta|Hnsw|Concurren|Worker|RecordGroup|WalCheckpoint|RecallPool|ScoringCache|RecallKeyword|RescueScan|KeywordStore|EarlyDrop|KeptThreads
TSAN_TEST_FILES ?= delta;hnsw;materializer;record_group;scoring_cache;engine;record;id_time;claims;recall_keyword;recall;keyword;recall_select;kept_threads
# Tests among those that run on one thread only (the index built one vector
# at a time, a batch linked on one thread, the early drop's plan of one share
# applied, the keyword rank read range by range on one connection): nothing
# there for the thread checker, which makes them several times slower. They
# run under ASan.
TSAN_SKIP ?= ^HnswScreenTest\.|^HnswIndexTest\.OneThreadBatch|^Fills/Hnsw[A-Za-z]+Test\.[A-Za-z]+/(Exact|Near)?OneByOne$$|^EarlyDropPreparedTest\.|^KeywordStore\.RankInARowidRangeIsTheWholeReadsRank$$
tsan-build: setup sqlite-archive
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DKELDARIUM_SANITIZE_THREAD=ON $(SANITIZER_FLAGS) \
	  "-DKELDARIUM_TEST_FILES=$(TSAN_TEST_FILES)"
	+cmake --build $(TSAN_BUILD) $(NINJA_JOBS) --target keldarium_core_tests
tsan: tsan-build
	+cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)' -E '$(TSAN_SKIP)'

# One make runs the three builds and their tests on JOBS slots: ninja and
# ctest take a slot from make's pool for each compile and each test, so the
# Python tests (one process) and the end of each test run, when fewer tests
# are left than slots, leave no core idle while another build compiles. The
# plain build goes first, alone: the Python tests then run beside the
# sanitizer builds. OUTPUT_SYNC=none shows the lines as they come, mixed.
OUTPUT_SYNC ?= target
test:
	+$(MAKE) --no-print-directory -j$(JOBS) --output-sync=$(OUTPUT_SYNC) SHARED_SLOTS=1 pytest asan tsan

ifeq ($(SHARED_SLOTS),1)
# Only a ninja that says "jobserver" in its version (the one the set-up
# installs) takes its slots through make's pipe; any other gets -j$(JOBS).
NINJA_JOBS := $$(case "$$(ninja --version)" in (*jobserver*) ;; (*) echo -j$(JOBS) ;; esac)
unexport CMAKE_BUILD_PARALLEL_LEVEL
# The Python tests hold one slot but run on half as many processes as there
# are slots, beside the sanitizer builds: done early, they leave the cores to
# the sanitizer runs' longest tests at the end.
PYTEST_WORKERS := $(shell expr $(JOBS) / 2)
asan-build tsan-build sqlite-archive: | pybuild
# The thread checker's run holds the longest tests (a minute or two each, on
# few threads), the address checker's build the most compiling: the first
# builds first, beside the Python tests, and its tests run beside the second,
# whose shorter tests end the run.
asan-build: | tsan-build
endif

# The crash test at length: a writer process killed with SIGKILL at KILLS
# random points, the file checked after each kill (make test runs a few).
.PHONY: crash
KILLS ?= 200
crash: build
	KELDARIUM_CRASH_KILLS=$(KILLS) ./$(BUILD)/core/tests/keldarium_core_tests --gtest_filter='MultiProcessTest.CrashAtRandomPointsLosesNothingAcknowledged'

demo: install
	$(VPY) examples/demo.py

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDARIUM_BUILD_BENCH=ON -DKELDARIUM_BUILD_TESTS=OFF \
	  -DKELDARIUM_BUILD_PYTHON=OFF $(LAUNCHER)
	cmake --build build-bench -j$(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-bench
