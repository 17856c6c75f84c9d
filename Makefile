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

# The suite needs the groups test and viewer; each board's tests run when its tools are installed
# (`bash .ci/install-deps firmware-arm firmware-riscv firmware-avr`, or only some of them).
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
# demonstration run costs against a memcpy of its trace; then the same switch benchmarks built
# with a second compiler, BENCH_CLANG (clang++; empty, or not installed, leaves them out), with
# each setting; then the tick figures of ten runs of the program, and what the viewer costs on a
# trace of 100 MB. It writes every result with its ratios as JSON to BENCH_JSON_DIR and from
# those files BENCH_DOC (docs/performance.md). It fails when a benchmark fails or a target is
# missed, after running everything.
BENCH_DIR      := $(CURDIR)/$(BUILD)/release/bench
BENCH_BUILTIN  := $(BUILD)/release-builtin
BENCH_JSON_DIR ?= $(BENCH_DIR)
BENCH_DOC      ?= docs/performance.md
BENCH_CLANG    ?= clang++
BENCH_CLANG_CXX := $(if $(BENCH_CLANG),$(shell command -v $(BENCH_CLANG) 2>/dev/null),)
BENCH_CLANG_STANDARD := $(BUILD)/release-clang
BENCH_CLANG_BUILTIN  := $(BUILD)/release-clang-builtin
# The second compiler's switch benchmarks: only those rows, whose figures depend on the compiler.
BENCH_CLANG_FILTER   := --benchmark_filter='^(floor|limit|switch|pass)/'
bench:
	cmake --preset release -B $(BUILD)/release $(GENERATOR) -DCOOPKERNEL_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD)/release -j $(JOBS)
	cmake --preset release -B $(BENCH_BUILTIN) $(GENERATOR) -DCOOPKERNEL_BENCH=ON \
	    -DCOOPKERNEL_SWITCH=builtin $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILTIN) -j $(JOBS) --target coopkernel-bench
	rm -f $(BENCH_JSON_DIR)/kernel_costs_clang.json $(BENCH_JSON_DIR)/kernel_costs_builtin_clang.json
ifneq ($(BENCH_CLANG_CXX),)
	cmake --preset release -B $(BENCH_CLANG_STANDARD) $(GENERATOR) -DCOOPKERNEL_BENCH=ON \
	    -DCMAKE_CXX_COMPILER=$(BENCH_CLANG_CXX) $(CMAKE_ARGS)
	cmake --build $(BENCH_CLANG_STANDARD) -j $(JOBS) --target coopkernel-bench
	cmake --preset release -B $(BENCH_CLANG_BUILTIN) $(GENERATOR) -DCOOPKERNEL_BENCH=ON \
	    -DCOOPKERNEL_SWITCH=builtin -DCMAKE_CXX_COMPILER=$(BENCH_CLANG_CXX) $(CMAKE_ARGS)
	cmake --build $(BENCH_CLANG_BUILTIN) -j $(JOBS) --target coopkernel-bench
else
	@echo "make bench: no second compiler '$(BENCH_CLANG)' installed; its figures are left out" \
	    "(Debian: clang, or bash .ci/install-deps bench as root)"
endif
	status=0; \
	$(BENCH_DIR)/coopkernel-bench --benchmark_out=$(BENCH_JSON_DIR)/kernel_costs.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || status=1; \
	$(CURDIR)/$(BENCH_BUILTIN)/bench/coopkernel-bench \
	    --benchmark_out=$(BENCH_JSON_DIR)/kernel_costs_builtin.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || status=1; \
	$(BENCH_DIR)/coopkernel-bench-demo --benchmark_out=$(BENCH_JSON_DIR)/demo_run.json \
	    --benchmark_out_format=json $(BENCH_ARGS) || status=1; \
	$(if $(BENCH_CLANG_CXX),$(CURDIR)/$(BENCH_CLANG_STANDARD)/bench/coopkernel-bench \
	    --benchmark_out=$(BENCH_JSON_DIR)/kernel_costs_clang.json --benchmark_out_format=json \
	    $(BENCH_CLANG_FILTER) $(BENCH_ARGS) || status=1; \
	$(CURDIR)/$(BENCH_CLANG_BUILTIN)/bench/coopkernel-bench \
	    --benchmark_out=$(BENCH_JSON_DIR)/kernel_costs_builtin_clang.json \
	    --benchmark_out_format=json $(BENCH_CLANG_FILTER) $(BENCH_ARGS) || status=1;) \
	bash bench/tick_figures.sh $(BUILD)/release/app/coopkernel \
	    $(BUILD)/release/trace/coopkernel-trace $(BENCH_JSON_DIR)/tick_figures.json || status=1; \
	bash bench/viewer_figures.sh $(BUILD)/release/examples/pipeline/pipeline \
	    $(BENCH_DIR)/bench_peak_rss $(BUILD)/release/trace/coopkernel-trace \
	    $(BENCH_JSON_DIR)/viewer_figures.json || status=1; \
	bash bench/performance_doc.sh $(BENCH_JSON_DIR) $(BENCH_DOC) || status=1; \
	exit $$status

clean:
	rm -rf $(BUILD)

# ---- The boards ------------------------------------------------------------------------------
# BOARD is one of BOARDS (platform/BOARD). `make target-run` builds its firmware and runs it here
# under its emulator: the console is this terminal, the trace debug_result.c is written here
# (decoded from the board's compact form), and the exit status is the firmware's. `make target-test` runs the board's tests (the
# target.BOARD. tests of `make test`), `make target-size` prints the footprint of its kernel and
# of its whole firmware, and the bytes of a demonstration run's trace and of a traced switch. The ATmega boards run under simavr_board, a harness on libsimavr that
# is built here for them.
BOARDS       := mps2-an385 mps2-an386 riscv32-virt atmega2560 atmega328p
BOARD        ?= mps2-an385
TARGET_BUILD := $(BUILD)/$(BOARD)
TARGET_ELF   := $(CURDIR)/$(TARGET_BUILD)/platform/$(BOARD)/coopkernel.elf
SIMAVR_BOARD := $(CURDIR)/$(BUILD)/avr-harness/simavr_board
TARGET_TOOL  := $(if $(filter atmega%,$(BOARD)),$(SIMAVR_BOARD),)

.PHONY: target-build target-run target-test target-size target-check-board

target-check-board:
	@case " $(BOARDS) " in *" $(BOARD) "*) ;; \
	  *) echo "unknown BOARD '$(BOARD)' (boards: $(BOARDS))" >&2; exit 2;; esac

target-build: target-check-board
	cmake --preset $(BOARD) -B $(TARGET_BUILD) $(GENERATOR) $(CMAKE_ARGS)
	cmake --build $(TARGET_BUILD) -j $(JOBS)
	$(if $(TARGET_TOOL),cmake -S platform/avr/harness -B $(BUILD)/avr-harness $(GENERATOR) && \
	  cmake --build $(BUILD)/avr-harness -j $(JOBS))

# The boards write the compact trace; the viewer of the release build decodes it afterwards, so
# that debug_result.c is the text (the records are kept as debug_result.compact).
VIEWER := $(CURDIR)/$(BUILD)/release/trace/coopkernel-trace
target-run: target-build build
	status=0; bash platform/$(BOARD)/run.sh $(TARGET_ELF) $(TARGET_TOOL) || status=$$?; \
	if [ "$$(head -c 4 debug_result.c 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f434b54 ]; then \
	  mv debug_result.c debug_result.compact && \
	  $(VIEWER) decode debug_result.compact -o debug_result.c || status=$$?; \
	fi; exit $$status

target-test: target-check-board
	cmake --preset dev -B $(BUILD)/test $(GENERATOR) $(CMAKE_ARGS)
	cmake --build $(BUILD)/test -j $(JOBS)
	$(call scratch_ctest,$(BUILD)/test,--output-on-failure --no-tests=error -R '^target\.$(BOARD)\.')

# A footprint target printed as missed fails it, after the trace's bytes are printed too.
target-size: target-build
	status=0; cmake --build $(TARGET_BUILD) --target size || status=$$?; \
	bash platform/trace_bytes.sh platform/$(BOARD)/run.sh $(TARGET_ELF) $(TARGET_TOOL) || status=$$?; \
	exit $$status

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
