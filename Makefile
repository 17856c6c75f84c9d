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
# cost against the floor and the limit of a switch, and what a demonstration run costs against
# a memcpy of its trace, writing both results with their ratios as JSON to BENCH_JSON_DIR; then
# the tick figures of ten runs of the program. It fails when a benchmark fails or a target is
# missed, after running everything.
BENCH_DIR      := $(CURDIR)/$(BUILD)/release/bench
BENCH_JSON_DIR ?= $(BENCH_DIR)
bench:
	cmake -S . -B $(BUILD)/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCOOPKERNEL_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)/release -j $(JOBS)
	status=0; \
	$(BENCH_DIR)/coopkernel-bench --benchmark_out=$(BENCH_JSON_DIR)/kernel_costs.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || status=1; \
	$(BENCH_DIR)/coopkernel-bench-demo --benchmark_out=$(BENCH_JSON_DIR)/demo_run.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || status=1; \
	bash bench/tick_figures.sh $(BUILD)/release/app/coopkernel $(BUILD)/release/trace/coopkernel-trace || status=1; \
	exit $$status

clean:
	rm -rf $(BUILD)

# ---- The firmware for QEMU's mps2-an385 board (Cortex-M3) --------------------------------------
# `make target-run` builds it and runs it here under QEMU: the console is this terminal, the
# trace debug_result.c is written here, and QEMU's exit status is the firmware's.
# `make target-test` runs the firmware's tests, `make target-size` prints the kernel's footprint.
TARGET_BUILD := $(BUILD)/mps2-an385
TARGET_ELF   := $(CURDIR)/$(TARGET_BUILD)/platform/mps2-an385/coopkernel.elf
QEMU_MPS2    := qemu-system-arm -M mps2-an385 -display none -monitor none -serial stdio \
                -semihosting-config enable=on,target=native

.PHONY: target-build target-run target-test target-size

target-build:
	cmake --preset mps2-an385 -B $(TARGET_BUILD) $(GENERATOR) $(CMAKE_ARGS)
	cmake --build $(TARGET_BUILD) -j $(JOBS)

target-run: target-build
	$(QEMU_MPS2) -kernel $(TARGET_ELF)

target-test:
	cmake -S . -B $(BUILD)/test $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(BUILD)/test -j $(JOBS)
	ctest --test-dir $(BUILD)/test --output-on-failure --no-tests=error -R '^target\.'

target-size: target-build
	cmake --build $(TARGET_BUILD) --target size

# ---- The reliability gate ----------------------------------------------------------------------
# `make check` builds and tests the whole suite with GCC and Clang at -O0 and hardened -O2 and
# with Clang's sanitizers, compares the scripted demonstration traces of all those builds, runs
# the program under Valgrind's memcheck and analyses kernel/ and app/ with clang-tidy and
# cppcheck. `make fuzz` fuzzes random task programs for FUZZ_SECONDS, then the trace viewer's
# reader and views for TRACE_FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
TRACE_FUZZ_SECONDS ?= 30

.PHONY: check fuzz

check:
	bash reliability/check/matrix.sh $(BUILD) $(JOBS)
	bash reliability/check/memcheck.sh $(BUILD) $(JOBS)
	bash reliability/check/static_analysis.sh $(BUILD)

fuzz:
	bash reliability/check/fuzz.sh $(BUILD) $(FUZZ_SECONDS) $(JOBS) $(TRACE_FUZZ_SECONDS)
