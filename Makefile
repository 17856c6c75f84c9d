# Thin front end over CMake. `make run` builds the Release program and runs it here;
# `make test` builds everything with the tests and runs them through CTest.
BUILD      ?= build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR  := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
CMAKE_ARGS ?=

.PHONY: all build run test clean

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

clean:
	rm -rf $(BUILD)
