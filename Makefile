# The two commands of the README, plus benchmarks. Warnings are errors in the
# test builds; the demo and benchmark builds only report them. Builds are
# quiet: their logs stay in the build folder and only a failure (or, for the
# demo and benchmarks, a warning) is shown.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -ec
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
WERROR ?= ON
CMAKE_COMMON = -DVORN_WERROR=$(WERROR)
# One line per stage of make test, printed at its end.
export SUMMARY_FILE := $(CURDIR)/build/summary.txt

# $(call configure,DIR,OPTIONS) and $(call build,DIR,TARGETS...)
configure = mkdir -p $(1) && cmake -S . -B $(1) $(2) > $(1)/configure.log 2>&1 \
	|| { cat $(1)/configure.log; echo "configuring $(1) failed"; exit 1; }
build = cmake --build $(1) -j$(JOBS) $(2) > $(1)/build.log 2>&1 \
	|| { grep -E -A12 'error:|Error [0-9]|undefined reference' $(1)/build.log | head -n 200; \
	     echo "building $(1) failed; the whole log is $(1)/build.log"; exit 1; }; \
	grep -E -A3 'warning:' $(1)/build.log || true

.PHONY: all demo test check-includes test-demo test-plain test-sanitize test-thread fuzz bench clean

all: demo

demo:
	@scripts/install-deps demo
	@echo "== demo: building the library (Release)"
	@$(call configure,build/release,-DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF)
	@$(call build,build/release,--target vorn_demo)
	@build/release/examples/demo/vorn_demo

test:
	@scripts/install-deps test
	@mkdir -p build && : > $(SUMMARY_FILE)
	@$(MAKE) check-includes
	@$(MAKE) test-demo
	@$(MAKE) test-plain
	@$(MAKE) test-sanitize
	@$(MAKE) test-thread
	@$(MAKE) fuzz
	@echo "== summary"
	@cat $(SUMMARY_FILE)
	@awk '/tests failed out of/ { n = $$NF; f = $$(NF-5); pass += n - f; fail += f } \
	     /^fuzz .* no failure$$/ { ++pass } \
	     END { printf "%d passed, %d failed\n", pass, fail }' $(SUMMARY_FILE)

# Each file includes only its own rank or lower (docs/ARCHITECTURE.md).
check-includes:
	@scripts/check-includes | tee -a $(SUMMARY_FILE)

# The sample host as make demo builds it: the library with hidden symbols,
# so a host needing something the library does not export fails here.
test-demo:
	@echo "== demo: building the library (Release) and running the sample host"
	@$(call configure,build/demo-check,-DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF $(CMAKE_COMMON))
	@$(call build,build/demo-check,--target vorn_demo)
	@build/demo-check/examples/demo/vorn_demo > build/demo-check/demo.log 2>&1 \
		|| { tail -n 40 build/demo-check/demo.log; echo "the sample host failed; its output is build/demo-check/demo.log"; exit 1; }
	@echo "demo: built without warnings and ran" | tee -a $(SUMMARY_FILE)

test-plain:
	@echo "== plain: building (RelWithDebInfo)"
	@$(call configure,build/test,-DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_COMMON))
	@$(call build,build/test)
	@echo "== plain: running the tests"
	@scripts/run-tests plain build/test -j$(JOBS)

test-sanitize:
	@echo "== ASan+UBSan: building (Debug at -O1)"
	@$(call configure,build/asan,-DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" $(CMAKE_COMMON))
	@$(call build,build/asan)
	@echo "== ASan+UBSan: running the tests"
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		scripts/run-tests ASan+UBSan build/asan -j$(JOBS)

# The test programs that start threads (label "threaded"), whole, under
# ThreadSanitizer.
test-thread:
	@echo "== TSan: building the threaded tests (RelWithDebInfo)"
	@$(call configure,build/tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON $(CMAKE_COMMON))
	@$(call build,build/tsan,--target vorn_threaded_tests)
	@echo "== TSan: running the threaded tests"
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 scripts/run-tests TSan build/tsan -j$(JOBS) -L threaded

# Fuzz targets, each for a bounded time (clang's libFuzzer).
FUZZ_SECONDS ?= 30
fuzz:
	@echo "== fuzz: building the fuzz targets (clang, ASan+UBSan)"
	@$(call configure,build/fuzz,-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_TESTS=OFF -DVORN_SANITIZE=ON -DVORN_WERROR=OFF)
	@$(call build,build/fuzz,--target vorn_fuzzers)
	@echo "== fuzz: $(FUZZ_SECONDS) s per target"
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench:
	@scripts/install-deps bench
	@echo "== bench: building (Release)"
	@$(call configure,build/bench,-DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON -DVORN_TESTS=OFF)
	@$(call build,build/bench)
	@scripts/run-benches build/bench

clean:
	rm -rf build
