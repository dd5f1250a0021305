# Entry points of the README: `make test` and `make run`. CI also runs
# `make test-sanitize`: the whole suite built with AddressSanitizer and UBSan.
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# Any undefined behaviour stops the program; leaks are reported at exit. The
# sanitizer's instrumentation makes GCC see uninitialized values in the
# standard library's std::function that are not there.
SAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SAN_CXXFLAGS = $(SAN_FLAGS) -Wno-maybe-uninitialized
# Line tables only (-g1): reports name file and line, and the build keeps to
# a few gigabytes.
SAN_DEBUG = -O2 -g1 -DNDEBUG
SAN_ENV = ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

.PHONY: deps configure build test run clean test-sanitize

deps:
	@./scripts/deps.sh

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-sanitize: deps
	@[ -f $(SAN_BUILD)/build.ninja ] || cmake -S . -B $(SAN_BUILD) -G Ninja \
	  -DCMAKE_CXX_FLAGS="$(SAN_CXXFLAGS)" -DCMAKE_C_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(SAN_FLAGS)" \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(SAN_DEBUG)" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(SAN_DEBUG)" \
	  -DTORVA_TEST_DEBUG_INFO=ON
	$(SAN_ENV) cmake --build $(SAN_BUILD) -j $(JOBS)
	$(SAN_ENV) ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS) --timeout 900

# Every program, into $(BUILD): the run starts torva under jorsil and the
# README's examples call the others.
PROGRAMS = torva jorsil kestrick vorn vandrel plinco wenso torvaweb

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	@./scripts/run.sh $(BUILD)/torva

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
