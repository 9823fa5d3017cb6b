# make run    installs what is missing, builds optimised, runs Velmora
# make test   installs what is missing, builds with the sanitizers, runs every test
# make bench  optimised benchmarks (not part of the tests)
# make fuzz   long fuzz runs (FUZZ_SECONDS each)
# make tsan   the server's concurrency tests under ThreadSanitizer (not part of make test)

JOBS        ?= $(shell nproc)
BUILD       ?= build
FUZZ_SMOKE  ?= 5
FUZZ_SECONDS ?= 600
ARGS        ?=

export CCACHE_DIR ?= $(CURDIR)/$(BUILD)/.ccache
export CCACHE_SLOPPINESS = pch_defines,time_macros,include_file_mtime,include_file_ctime
export ASAN_OPTIONS = detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS = print_stacktrace=1:halt_on_error=1

CONFIGURE = cmake -G Ninja -Wno-dev -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: setup run test build-test build-release build-fuzz fuzz-smoke fuzz bench tsan clean

setup:
	@scripts/setup.sh

$(BUILD)/test/build.ninja:
	$(CONFIGURE) -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVELMORA_SANITIZE=ON

$(BUILD)/release/build.ninja:
	$(CONFIGURE) -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON

$(BUILD)/tsan/build.ninja:
	$(CONFIGURE) -S . -B $(BUILD)/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVELMORA_SANITIZE_THREAD=ON

$(BUILD)/fuzz/build.ninja:
	CXX=clang++-19 $(CONFIGURE) -S . -B $(BUILD)/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_TESTS=OFF -DVELMORA_FUZZ=ON

build-test: setup $(BUILD)/test/build.ninja
	cmake --build $(BUILD)/test -j $(JOBS)

build-release: setup $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS) --target velmora

build-fuzz: setup $(BUILD)/fuzz/build.ninja
	cmake --build $(BUILD)/fuzz -j $(JOBS) --target fuzz_all

run: build-release
	@scripts/run.sh $(BUILD)/release/src/velmora $(ARGS)

# A short run of every fuzz target over its corpus, then the whole test suite.
fuzz-smoke: build-fuzz
	@scripts/fuzz.sh $(BUILD)/fuzz/fuzz $(FUZZ_SMOKE)

test: build-test fuzz-smoke
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz: build-fuzz
	@scripts/fuzz.sh $(BUILD)/fuzz/fuzz $(FUZZ_SECONDS)

# The server, store, accounts, limiters and line writer under ThreadSanitizer,
# every process the tests start included: a report from any of them (written
# to $(BUILD)/tsan/reports) fails the target like a failed test.
TSAN_REPORTS = $(abspath $(BUILD))/tsan/reports
tsan: setup $(BUILD)/tsan/build.ninja
	cmake --build $(BUILD)/tsan -j $(JOBS) --target test_server test_store test_auth test_ratelimit test_framing
	rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	cd $(BUILD)/tsan && TSAN_OPTIONS="log_path=$(TSAN_REPORTS)/race second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 1200 -L '^(server|store|auth|ratelimit|framing)$$'; \
	  status=$$?; \
	  if ls $(TSAN_REPORTS)/race.* >/dev/null 2>&1; then cat $(TSAN_REPORTS)/race.*; echo "tsan: reports above"; exit 1; fi; \
	  exit $$status

bench: setup $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)
	@scripts/bench.sh $(BUILD)/release/bench $(ARGS)

clean:
	rm -rf $(BUILD)
