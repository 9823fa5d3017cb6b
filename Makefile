# make run    installs what is missing, builds optimised, runs Velmora
# make test   installs what is missing, builds with the sanitizers, runs every test
# make bench  optimised benchmarks (not part of the tests)
# make fuzz   long fuzz runs (FUZZ_SECONDS each)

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

.PHONY: setup run test build-test build-release build-fuzz fuzz-smoke fuzz bench clean

setup:
	@scripts/setup.sh

$(BUILD)/test/build.ninja:
	$(CONFIGURE) -S . -B $(BUILD)/test -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DVELMORA_SANITIZE=ON

$(BUILD)/release/build.ninja:
	$(CONFIGURE) -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON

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

bench: setup $(BUILD)/release/build.ninja
	cmake --build $(BUILD)/release -j $(JOBS)
	@scripts/bench.sh $(BUILD)/release/bench

clean:
	rm -rf $(BUILD)
