# Entry points of the README: `make test` and `make run`.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps test-deps configure build test run clean

deps:
	@./scripts/deps.sh

test-deps:
	@./scripts/deps.sh test

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: test-deps build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

run: configure
	cmake --build $(BUILD) -j $(JOBS) --target torva torvaweb
	@./scripts/run.sh $(BUILD)/torva

clean:
	rm -rf $(BUILD)
