# The two commands of the README, plus benchmarks. Warnings are errors in the
# test builds; the demo and benchmark builds only report them.
JOBS ?= $(shell nproc)
WERROR ?= ON
CMAKE_COMMON = -DVORN_WERROR=$(WERROR)

.PHONY: all deps demo test check-includes test-plain test-sanitize test-thread fuzz bench clean

all: demo

deps:
	@scripts/install-deps

demo: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVORN_TESTS=OFF
	cmake --build build/release -j$(JOBS) --target vorn_demo
	build/release/examples/demo/vorn_demo

test: deps check-includes test-plain test-sanitize test-thread fuzz

# Each file includes only its own rank or lower (docs/ARCHITECTURE.md).
check-includes:
	@scripts/check-includes

test-plain:
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_COMMON)
	cmake --build build/test -j$(JOBS)
	cd build/test && ctest --output-on-failure -j$(JOBS) --timeout 900

test-sanitize:
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON $(CMAKE_COMMON)
	cmake --build build/asan -j$(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j$(JOBS) --timeout 900

# The tests that run threads against shared objects, under ThreadSanitizer.
TSAN_TESTS = core_records_test fieldtypes_cells_test utilon_locker_test utilon_lockadd_test \
	utilon_refcounted_test basix_refptr_test
test-thread:
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_TSAN=ON $(CMAKE_COMMON)
	cmake --build build/tsan -j$(JOBS) --target $(TSAN_TESTS)
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
		ctest --output-on-failure -j$(JOBS) --timeout 900 -R '^(core_records_test:.*Concurrent|fieldtypes_cells_test:.*Concurrent|utilon_(locker|lockadd|refcounted)_test|basix_refptr_test)'

# Fuzz targets, each for a bounded time (clang's libFuzzer).
FUZZ_SECONDS ?= 30
fuzz:
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORN_FUZZ=ON -DVORN_TESTS=OFF \
		-DVORN_SANITIZE=ON -DVORN_WERROR=OFF
	cmake --build build/fuzz -j$(JOBS) --target vorn_fuzzers
	scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON -DVORN_TESTS=OFF
	cmake --build build/bench -j$(JOBS)
	scripts/run-benches build/bench

clean:
	rm -rf build
