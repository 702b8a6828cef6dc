# The README's two commands, `make run` and `make test`, and their steps.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san

.PHONY: deps configure build run test test-plain test-san release-build lint fuzz fuzz-smoke clean bench \
  bench-deps bench-build

deps:
	bash scripts/install-deps

# Our own builds treat warnings as errors; a plain cmake build (a user's) does not.
WERROR := -DKELVANE_WERROR=ON
# The heap of the builds below but the sanitizer one (which always has the system heap):
# auto (the default allocator, or the system heap where it is not installed), system,
# jemalloc or mimalloc. `make build ALLOCATOR=system` gives a build for valgrind's memcheck.
ALLOCATOR ?= auto
HEAP := -DKELVANE_ALLOCATOR=$(ALLOCATOR)

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR) $(HEAP)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target kelvane
	./$(BUILD)/kelvane simulate examples/docs --queries examples/queries_structured.txt

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-san: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON $(WERROR)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The build a user runs from the README's plain cmake line, here with warnings as errors so
# that it cannot break unnoticed.
RELEASE_BUILD ?= build-release

release-build: deps
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release $(WERROR) $(HEAP)
	cmake --build $(RELEASE_BUILD) -j $(JOBS)

# Style that checks itself: clang-tidy with .clang-tidy over our sources, tests and benchmarks
# (from a compile database of its own), and clang-format over every C++ file of ours.
LINT_BUILD ?= build-lint
LINT_FILES = $(shell git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' \
  'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')

lint:
	bash scripts/install-deps --lint
	cmake -S . -B $(LINT_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELVANE_BENCH=ON > /dev/null
	run-clang-tidy-14 -clang-tidy-binary clang-tidy-14 -p $(LINT_BUILD) -j $(JOBS) -quiet \
	  -extra-arg=-Wno-unknown-warning-option \
	  '^$(CURDIR)/(src|tests|bench)/.*\.cpp$$'
	clang-format-14 --dry-run -Werror $(LINT_FILES)

# CI: the suite plainly, the suite under the sanitizers, the user's Release build, the lint, then
# every fuzz target for FUZZ_SECONDS.
test: test-plain test-san release-build lint fuzz

# Fuzzing: every fuzz target of fuzz/ built with clang, libFuzzer, ASan and UBSan, each run for
# FUZZ_SECONDS (default 30). fuzz-smoke only replays the seed corpora, in a few seconds.
FUZZ_SECONDS ?= 30
FUZZ_BUILD ?= build-fuzz

fuzz:
	bash scripts/install-deps --fuzz
	FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

fuzz-smoke:
	bash scripts/install-deps --fuzz
	FUZZ_BUILD=$(abspath $(FUZZ_BUILD)) FUZZ_SECONDS=0 bash fuzz/run.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(RELEASE_BUILD) $(LINT_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)

# Benchmarks: a Release build with the benchmark targets, the corpora generated once into
# $(BENCH_BUILD)/corpus, and one table of timings, ratios and peak memory (bench/run.sh).
# RUNS, LARGE_RUNS and LITERAL_QUERIES set the repetitions. Never part of `make test`.
BENCH_BUILD ?= build-bench

bench-deps:
	bash scripts/install-deps --bench

bench-build: bench-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKELVANE_BENCH=ON -DKELVANE_TESTS=OFF \
	  $(WERROR) $(HEAP)
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	bash bench/run.sh $(BENCH_BUILD)
