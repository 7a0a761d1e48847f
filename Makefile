# make demo : set up, build and install the module, run the example.
# make test : set up, build, run the C++ tests (plain and under ASan/UBSan) and the Python tests.
PYTHON ?= python3
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
ASAN_BUILD ?= build-asan
WHEEL_BUILD ?= build/wheel

.PHONY: all setup build install ctest pytest asan tsan test demo bench clean

all: build

setup:
	bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDARIUM_BUILD_TESTS=ON -DPython3_EXECUTABLE=$$(command -v $(PYTHON))
	cmake --build $(BUILD) -j$(JOBS)

install: setup
	$(PYTHON) -m pip install --no-build-isolation --no-deps -q -C build-dir=$(WHEEL_BUILD) .

ctest: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The tests import the module from the build folder (it comes first on the
# path), so a test run does not compile everything a second time for the wheel.
pytest: build
	PYTHONPATH=$(CURDIR)/$(BUILD)/python KELDARIUM_PYTEST_BUILD_DIR=$(CURDIR)/$(BUILD)/python-test KELDARIUM_EMBED_CLI=$(CURDIR)/$(BUILD)/core/tests/embed_cli $(PYTHON) -m pytest -q python/tests

asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELDARIUM_SANITIZE=ON -DKELDARIUM_BUILD_PYTHON=OFF -DKELDARIUM_BUILD_TESTS=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j$(JOBS)

# The concurrency tests (workers, delta index, compaction, parallel index
# build) again under ThreadSanitizer.
TSAN_BUILD ?= build-tsan
TSAN_TESTS ?= Materializer|Delta|Hnsw|Concurren|Worker|RecordGroup|WalCheckpoint|RecallPool|ScoringCache
tsan: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELDARIUM_SANITIZE_THREAD=ON -DKELDARIUM_BUILD_PYTHON=OFF -DKELDARIUM_BUILD_TESTS=ON
	cmake --build $(TSAN_BUILD) -j$(JOBS) --target keldarium_core_tests
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j$(JOBS) -R '$(TSAN_TESTS)'

test: ctest pytest asan tsan

# The crash test at length: a writer process killed with SIGKILL at KILLS
# random points, the file checked after each kill (make test runs a few).
.PHONY: crash
KILLS ?= 200
crash: build
	KELDARIUM_CRASH_KILLS=$(KILLS) ./$(BUILD)/core/tests/keldarium_core_tests --gtest_filter='MultiProcessTest.CrashAtRandomPointsLosesNothingAcknowledged'

demo: install
	$(PYTHON) examples/demo.py

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDARIUM_BUILD_BENCH=ON -DKELDARIUM_BUILD_TESTS=OFF -DKELDARIUM_BUILD_PYTHON=OFF
	cmake --build build-bench -j$(JOBS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) build-bench
