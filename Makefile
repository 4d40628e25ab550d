# Thin driver over CMake: one build tree per ABI under $(BUILD)/.
#   make        install what is missing, build both ABIs
#   make check  build both and run the whole test suite of both
BUILD ?= build
ARCHES := x86_64 i386
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

.PHONY: all deps build check clean

all: build

deps:
	@scripts/install-deps.sh

# Configures $(BUILD)/ARCH with that ABI's toolchain file.
$(BUILD)/%/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD)/$* -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$*.cmake $(CMAKE_FLAGS) >/dev/null

build: deps $(ARCHES:%=$(BUILD)/%/CMakeCache.txt)
	@for a in $(ARCHES); do cmake --build $(BUILD)/$$a -j $(JOBS) || exit 1; done

check: build
	@for a in $(ARCHES); do \
	  echo "== tests: $$a"; \
	  ctest --test-dir $(BUILD)/$$a --output-on-failure -j $(JOBS) || exit 1; \
	done

clean:
	rm -rf $(BUILD)
