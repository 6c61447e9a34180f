# The two commands of the README: `make run` and `make test`.
# Both install what is missing first, so a fresh Debian 12 machine needs nothing else.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# make package [RELEASE_KEY=path] [RELEASE_PGP_KEY=path] [RELEASE_BASE_URL=https://…/download/]:
# see scripts/make-package.
PACKAGE_BUILD ?= build-package
DIST ?= dist
RELEASE_KEY ?=
RELEASE_PGP_KEY ?=
RELEASE_BASE_URL ?=

.PHONY: deps build test run bench bench-compare fuzz sanitize clean package package-test

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOMSY_WERROR=ON $(CMAKE_FLAGS) >/dev/null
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

package:
	@scripts/install-deps package
	@RELEASE_BASE_URL='$(RELEASE_BASE_URL)' RELEASE_PGP_KEY='$(RELEASE_PGP_KEY)' JOBS='$(JOBS)' scripts/make-package $(PACKAGE_BUILD) $(DIST) $(RELEASE_KEY)

# Checks the artefacts of `make package`: lintian, the validators, the bundle run from a temporary
# folder, and (as root) installing, running, removing and purging the Debian package, the APT
# repository (install and upgrade over https in a throw-away root) and the bundle in minimal
# Debian 12 and 13 roots (made once with debootstrap and kept in /var/cache/pomsy-roots).
package-test: package
	@scripts/test-package $(DIST) $(or $(RELEASE_PGP_KEY),$(PACKAGE_BUILD)/throwaway-archive-key.asc)

clean:
	rm -rf $(BUILD) build-fuzz build-asan build-tsan $(PACKAGE_BUILD) $(DIST)
