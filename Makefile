# The README's two commands, `make run` and `make test`, and their steps.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san

.PHONY: deps build run test test-plain test-san fuzz fuzz-smoke clean bench bench-deps bench-build

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/kelvane simulate examples/docs --queries examples/queries_structured.txt

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-san: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# CI: the suite plainly, the suite under the sanitizers, then every fuzz target for FUZZ_SECONDS.
test: test-plain test-san fuzz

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
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD) $(BENCH_BUILD)

# Benchmarks: a Release build with the benchmark targets, the corpora generated once into
# $(BENCH_BUILD)/corpus, and one table of timings, ratios and peak memory (bench/run.sh).
# RUNS, LARGE_RUNS and LITERAL_QUERIES set the repetitions. Never part of `make test`.
BENCH_BUILD ?= build-bench

bench-deps:
	bash scripts/install-deps --bench

bench-build: bench-deps
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DKELVANE_BENCH=ON -DKELVANE_TESTS=OFF \
	  -DKELVANE_WERROR=OFF
	cmake --build $(BENCH_BUILD) -j $(JOBS)

bench: bench-build
	bash bench/run.sh $(BENCH_BUILD)
