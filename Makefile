# SPDX-License-Identifier: MIT
# Thin front end over CMake and its presets. `make run` builds the Release program and runs it
# here; `make test` installs (as root) or names the Debian packages the suite lacks, then builds
# everything with the tests, warnings as errors, and runs them through CTest.
BUILD      ?= build
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
GENERATOR  := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
CMAKE_ARGS ?=
# The dependency check before `make test`; `make test INSTALL_DEPS=true` skips it.
INSTALL_DEPS ?= bash .ci/install-deps

.PHONY: all build run test bench clean

all: build

build:
	cmake --preset release -B $(BUILD)/release $(GENERATOR) $(CMAKE_ARGS)
	cmake --build $(BUILD)/release -j $(JOBS)

run: build
	$(CURDIR)/$(BUILD)/release/app/coopkernel

# The suite needs the groups test and viewer; the firmware's tests run when the Arm tools are
# installed (`bash .ci/install-deps firmware`).
test:
	$(INSTALL_DEPS) test viewer
	cmake --preset dev -B $(BUILD)/test $(GENERATOR) $(CMAKE_ARGS)
	cmake --build $(BUILD)/test -j $(JOBS)
	$(call scratch_ctest,$(BUILD)/test,--output-on-failure -j $(JOBS))

# Runs ctest in build folder $(1) with arguments $(2), the tests' TMPDIR a folder of its own
# that must be empty again afterwards: no test may leave a temporary folder behind.
define scratch_ctest
	rm -rf $(1)/scratch && mkdir -p $(1)/scratch
	TMPDIR=$(abspath $(1))/scratch ctest --test-dir $(1) $(2)
	@left=$$(ls -A $(1)/scratch); if [ -n "$$left" ]; then \
	  echo "tests left behind in $(1)/scratch: $$left" >&2; exit 1; fi
	rmdir $(1)/scratch
endef

# `make bench` builds the Release program with the benchmarks, and the benchmarks once more with
# the builtin switch (COOPKERNEL_SWITCH=builtin); prints what the kernel's steps cost against the
# floor and the limit of a switch and beside its peers, with each switch setting, and what a
# demonstration run costs against a memcpy of its trace; then the tick figures of ten runs of
# the program, and what the viewer costs on a trace of 100 MB. It writes every result with its
# ratios as JSON to BENCH_JSON_DIR and from those files BENCH_DOC (docs/performance.md). It
# fails when a benchmark fails or a target is missed, after running everything (the viewer's
# targets are printed without failing).
BENCH_DIR      := $(CURDIR)/$(BUILD)/release/bench
BENCH_BUILTIN  := $(BUILD)/release-builtin
BENCH_JSON_DIR ?= $(BENCH_DIR)
BENCH_DOC      ?= docs/performance.md
bench:
	cmake --preset release -B $(BUILD)/release $(GENERATOR) -DCOOPKERNEL_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)/release -j $(JOBS)
	cmake --preset release -B $(BENCH_BUILTIN) $(GENERATOR) -DCOOPKERNEL_BENCH=ON \
	    -DCOOPKERNEL_SWITCH=builtin $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILTIN) -j $(JOBS) --target coopkernel-bench
	status=0; \
	$(BENCH_DIR)/coopkernel-bench --benchmark_out=$(BENCH_JSON_DIR)/kernel_costs.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || status=1; \
	$(CURDIR)/$(BENCH_BUILTIN)/bench/coopkernel-bench \
	    --benchmark_out=$(BENCH_JSON_DIR)/kernel_costs_builtin.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || status=1; \
	$(BENCH_DIR)/coopkernel-bench-demo --benchmark_out=$(BENCH_JSON_DIR)/demo_run.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || status=1; \
	bash bench/tick_figures.sh $(BUILD)/release/app/coopkernel \
	    $(BUILD)/release/trace/coopkernel-trace $(BENCH_JSON_DIR)/tick_figures.json || status=1; \
	bash bench/performance_doc.sh $(BENCH_JSON_DIR) $(BENCH_DOC) || status=1; \
	bash bench/viewer_figures.sh $(BUILD)/release/examples/pipeline/pipeline $(BENCH_DIR)/bench_peak_rss \
	    $(BUILD)/release/trace/coopkernel-trace || status=1; \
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
	cmake --preset dev -B $(BUILD)/test $(GENERATOR) $(CMAKE_ARGS)
	cmake --build $(BUILD)/test -j $(JOBS)
	$(call scratch_ctest,$(BUILD)/test,--output-on-failure --no-tests=error -R '^target\.')

target-size: target-build
	cmake --build $(TARGET_BUILD) --target size

# ---- The reliability gate ----------------------------------------------------------------------
# `make check` builds and tests the whole suite with GCC and Clang at -O0, at hardened -O2 and as
# Release with Debian's hardening flags, and with Clang's sanitizers, all with warnings as errors,
# compares the scripted demonstration traces of all those builds, runs the program under
# Valgrind's memcheck, analyses kernel/, app/ and trace/ with clang-tidy and cppcheck and checks
# that every C++ file is in the project's format, which `make format` applies; shellcheck reads
# every shell script first, and last the suite of the GCC -O0 build and every script run with
# TMPDIR and HOME unusable must write nothing into /usr, /etc, /opt or /root (as root; elsewhere
# that check says SKIPPED with its reason, status 77, and make goes on). `make fuzz`
# fuzzes random task programs for FUZZ_SECONDS, then the trace viewer's reader and views for
# TRACE_FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
TRACE_FUZZ_SECONDS ?= 30

.PHONY: check fuzz format

check:
	bash reliability/check/shellcheck_scripts.sh
	bash reliability/check/matrix.sh $(BUILD) $(JOBS)
	bash reliability/check/memcheck.sh $(BUILD) $(JOBS)
	bash reliability/check/static_analysis.sh $(BUILD)
	bash reliability/check/nothing_written_outside.sh $(BUILD)/matrix/gcc-O0 $(JOBS) || test $$? -eq 77

format:
	bash reliability/check/format.sh

fuzz:
	bash reliability/check/fuzz.sh $(BUILD) $(FUZZ_SECONDS) $(JOBS) $(TRACE_FUZZ_SECONDS)
