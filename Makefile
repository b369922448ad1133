# The two entry points: `make test` (what CI runs) and `make run`.
SHELL := /bin/bash
space := $(subst ,, )
JOBS ?= $(shell nproc)
PYTHON ?= /usr/bin/python3
TEST_BUILD := build/test
RELEASE_TEST_BUILD := build/release-test
TSAN_BUILD := build/tsan
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DPython3_EXECUTABLE=$(PYTHON)

RUN_BUILD := build/release
# What users build: `make run`, and the second test configuration, whose optimiser exposes
# lifetime faults the sanitizer build can miss.
RELEASE_CONFIG := -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"

# Every GoogleTest suite of the build in $(1) (or those the ctest arguments $(3) pick), with the
# environment $(2), printing failures and the summary only.
define run_ctest
@set -o pipefail; cd $(1) && $(2) \
  ctest -j $(JOBS) --output-on-failure --timeout 300 $(3) 2>&1 | { grep -vE '^ +Start +[0-9]+:|Passed +[0-9.]+ sec$$' || true; }
endef

# The suites whose code runs on more than one thread: services and their workers, the facade's
# threads, the upstream test's thread, the shared outbound pools, the routing and metrics state
# that connections share, the async primitives and the relay.
TSAN_SUITES := core routing metrics protocol_http protocol_reverse outbound udp server admin runtime cli embed

.PHONY: deps check-includes test build-test build-release-test build-tsan build-run ctest ctest-release ctest-tsan pytest run fuzz clean

deps:
	@bash scripts/deps.sh

build-test: deps
	@cmake -S . -B $(TEST_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DOXBROW_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_BUILD) -j $(JOBS)

# detect_stack_use_after_return: a coroutine that outlives the frame it borrowed from is reported
# instead of reading whatever the stack holds by then.
ctest: build-test
	$(call run_ctest,$(TEST_BUILD),ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 UBSAN_OPTIONS=print_stacktrace=1)

build-release-test: deps
	@cmake -S . -B $(RELEASE_TEST_BUILD) $(CMAKE_COMMON) $(RELEASE_CONFIG) -DOXBROW_TESTS=ON >/dev/null
	@cmake --build $(RELEASE_TEST_BUILD) -j $(JOBS)

ctest-release: build-release-test
	$(call run_ctest,$(RELEASE_TEST_BUILD),)

# The thread sanitizer build, of the suites above only: AddressSanitizer cannot see a data race,
# and the two cannot share a process. Any report fails its test; a report inside a library we do
# not build is suppressed in tests/tsan.supp, with its reason. Line tables only (-g1): the
# reports' stacks at a fraction of the disk full debug information takes.
build-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DOXBROW_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(foreach suite,$(TSAN_SUITES),oxbrow_$(suite)_tests)

ctest-tsan: build-tsan
	$(call run_ctest,$(TSAN_BUILD),TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp,\
	  -L '^($(subst $(space),|,$(strip $(TSAN_SUITES))))$$')

pytest: build-test
	@OXBROW_PYTHON_BUILD=$(TEST_BUILD)/python bash scripts/run_pytest.sh $(PYTHON)

# A component includes only what its CMake dependencies reach; checked before anything builds.
check-includes:
	@$(PYTHON) scripts/check_includes.py

test: check-includes ctest ctest-release ctest-tsan pytest

build-run: deps
	@cmake -S . -B $(RUN_BUILD) $(CMAKE_COMMON) $(RELEASE_CONFIG) -DOXBROW_TESTS=OFF >/dev/null
	@cmake --build $(RUN_BUILD) -j $(JOBS) --target oxbrow_python

run: build-run
	@PYTHONPATH=$(RUN_BUILD)/python $(PYTHON) examples/serve.py $(CONFIG)

# Every fuzz target for FUZZ_SECONDS each; fails on any finding.
FUZZ_SECONDS ?= 60
fuzz: deps
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz.sh

clean:
	rm -rf build
