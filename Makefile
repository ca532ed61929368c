# Two set-up commands: `make run` and `make test`. Both install what is
# missing, configure and build first.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
CHECK_BUILD ?= build-check

.PHONY: all deps configure build run test check bench fuzz screenshots package clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD)

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-velkor $(BUILD)/velkor -s

test: build
	@scripts/run-tests $(BUILD) $(JOBS)

# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
check: deps
	cmake -S . -B $(CHECK_BUILD) -DVELKOR_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(CHECK_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp \
	  scripts/run-tests $(CHECK_BUILD) $(JOBS)

# The Debian package velkor_<version>_<arch>.deb, in $(BUILD)/, checked by
# lintian (no errors allowed). scripts/check-package installs it, runs the
# smoke test of the installed files and removes it again.
package: build
	cmake --build $(BUILD) --target package
	@deb=$$(ls $(BUILD)/velkor_*.deb) && echo "lintian $$deb" && lintian --fail-on error $$deb

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -f "$$b" ] && [ -x "$$b" ] && echo "== $$b" && QT_QPA_PLATFORM=offscreen "$$b"; done; true

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DVELKOR_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

screenshots: build
	@mkdir -p docs
	@for t in $(BUILD)/tests/test_*; do [ -f "$$t" ] || continue; VELKOR_SCREENSHOTS=$(CURDIR)/docs QT_QPA_PLATFORM=offscreen "$$t" --gtest_filter='*Screenshot*' >/dev/null 2>&1; done; ls docs

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(CHECK_BUILD)
