# Thin front end over CMake. `make run` builds the Release program and runs it here;
# `make test` builds everything with the tests and runs them through CTest.
BUILD      ?= build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR  := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
CMAKE_ARGS ?=

.PHONY: all build run test bench clean

all: build

build:
	cmake -S . -B $(BUILD)/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD)/release -j $(JOBS)

run: build
	$(CURDIR)/$(BUILD)/release/app/coopkernel

test:
	cmake -S . -B $(BUILD)/test $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(BUILD)/test -j $(JOBS)
	ctest --test-dir $(BUILD)/test --output-on-failure -j $(JOBS)

# `make bench` builds the Release program with the benchmarks, prints what the kernel's steps
# cost against the floor of a switch, then the tick figures of ten runs of the program.
bench:
	cmake -S . -B $(BUILD)/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCOOPKERNEL_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)/release -j $(JOBS)
	$(CURDIR)/$(BUILD)/release/bench/coopkernel-bench $(BENCH_ARGS)
	bash bench/tick_figures.sh $(BUILD)/release/app/coopkernel $(BUILD)/release/trace/coopkernel-trace

clean:
	rm -rf $(BUILD)
