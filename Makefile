# The two commands of the README: `make run` and `make test`.
# Both install what is missing first, so a fresh Debian 12 machine needs nothing else.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: deps build test run bench bench-compare fuzz sanitize clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@scripts/run-tests $(BUILD)

run: build
	@scripts/run-app $(BUILD)

bench: build
	@scripts/run-benchmarks $(BUILD)

# Pomsy Ferrow beside rsync over ssh, Syncthing, openssl and sha256sum (bench/compare/run --help).
BENCH_ARGS ?=
bench-compare: build
	@bench/compare/run --build $(BUILD) $(BENCH_ARGS)

# The tests under AddressSanitizer+UndefinedBehaviorSanitizer (build-asan) and the threaded ones
# under ThreadSanitizer (build-tsan).
sanitize: deps
	@JOBS=$(JOBS) scripts/run-sanitizers

fuzz:
	@scripts/install-deps fuzz
	@scripts/run-fuzz build-fuzz

clean:
	rm -rf $(BUILD) build-fuzz build-asan build-tsan
