# Thin driver over CMake: one build tree per ABI under $(BUILD)/.
#   make        install what is missing, build both ABIs
#   make check  build both and run the whole test suite of both
#   make bench  build both and run the benchmark of each (not part of check)
#   make fuzz   build the libFuzzer target of both and fuzz FUZZ_TIME seconds
BUILD ?= build
ARCHES := x86_64 i386
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps build check bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

# Configures $(BUILD)/ARCH with that ABI's toolchain file.
$(BUILD)/%/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD)/$* -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$*.cmake $(CMAKE_FLAGS) >/dev/null \
	  || { rm -f $@; exit 1; }

build: deps $(ARCHES:%=$(BUILD)/%/CMakeCache.txt)
	@for a in $(ARCHES); do cmake --build $(BUILD)/$$a -j $(JOBS) || exit 1; done

check: build
	@for a in $(ARCHES); do \
	  echo "== tests: $$a"; \
	  ctest --test-dir $(BUILD)/$$a --output-on-failure -j $(JOBS) || exit 1; \
	done

# The benchmark runs pinned to one CPU (BENCH_CPU, the last by default;
# empty: unpinned); BENCH_ARGS go to Google Benchmark.
BENCH_CPU ?= $(shell echo $$(($(JOBS) - 1)))
bench: build
	@for a in $(ARCHES); do \
	  echo "== bench: $$a"; \
	  $(if $(BENCH_CPU),taskset -c $(BENCH_CPU)) \
	    $(BUILD)/$$a/bench/tgabench $(BENCH_ARGS) || exit 1; \
	done

# libFuzzer (clang, ASan, UBSan) on both ABIs at once, FUZZ_TIME seconds
# each; trees in $(BUILD)/fuzz-ARCH (see fuzz/README.md).
FUZZ_TIME ?= 600
fuzz: deps
	@FUZZ_TIME=$(FUZZ_TIME) FUZZ_TREE=$(BUILD)/fuzz-ARCH JOBS=$(JOBS) fuzz/run.sh

clean:
	rm -rf $(BUILD)
