# Thin driver over CMake: one build tree per ABI under $(BUILD)/.
#   make        install what is missing, build both ABIs
#   make check  build both and run the whole test suite of both, the
#               shipping steps (install and the example host, the Debian
#               packages, both ABIs' packages installed together, make
#               uninstall; scripts/check-shipping.sh), then the
#               memory-safety passes (docs/RELIABILITY.md): the suite again
#               under AddressSanitizer + UndefinedBehaviorSanitizer (both
#               ABIs), the decoding tests under valgrind (both ABIs) and the
#               concurrency test under ThreadSanitizer (x86_64)
#   make install [PREFIX=/usr/local] [DESTDIR=]
#               build both and install them side by side: each ABI's
#               plug-in, SDK, pkg-config file and CMake package in its
#               lib/<multiarch>/, the headers, and the x86_64 tgaread with
#               its manual page
#   make uninstall [PREFIX=/usr/local] [DESTDIR=]
#               remove what make install installed there
#   make package
#               build both and make the Debian packages of each ABI
#               (tgasrc, tgasrc-dev, tgaread) in $(BUILD)/packages/
#   make bench  build both and run the benchmark of each (not part of check)
#   make bench-png  build both and run tgaread's PNG benchmark of each
#   make bench-thumbnail  build both and run tgaread thumbnail of each
#               against gdk-pixbuf-thumbnailer
#   make demo   build both, decode a generated sample set with tgaread into
#               $(BUILD)/demo/ (a table on the terminal, index.html to view)
#   make fuzz   build the libFuzzer targets of both and fuzz FUZZ_TIME seconds
BUILD ?= build
ARCHES := x86_64 i386
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release

# The parts each tree builds (CMakeLists.txt's options): the normal trees
# every part; the sanitizer trees, beside them ($(BUILD)/asan-ARCH and
# $(BUILD)/tsan-ARCH), the test suite with what it runs (tgaread, tgademo,
# the fuzz replays) and no benchmark, and they build only the test
# programs.
PARTS_normal := -DTGA_BUILD_TOOLS=ON -DTGA_BUILD_TESTS=ON -DTGA_BUILD_FUZZ=ON \
  -DTGA_BUILD_BENCH=ON
PARTS_sanitizer := -DTGA_BUILD_TOOLS=ON -DTGA_BUILD_TESTS=ON -DTGA_BUILD_FUZZ=ON \
  -DTGA_BUILD_BENCH=OFF
ASAN_TREES := $(ARCHES:%=asan-%)
TSAN_TREES := tsan-x86_64
comma := ,
SANITIZE_asan := address$(comma)undefined
SANITIZE_tsan := thread
# The AddressSanitizer + UndefinedBehaviorSanitizer trees build with clang,
# whose UBSan sees more than gcc's (a null pointer plus an offset, say);
# the ThreadSanitizer tree with the default compiler.
COMPILERS_asan := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# -O1, as the sanitizers advise, at half of -O3's compile time; warnings
# stay warnings there (the normal trees make them errors).
SANITIZER_CMAKE_FLAGS := -DCMAKE_C_FLAGS_RELEASE=-O1 -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
  -DTGA_WERROR=OFF
# Any report ends the program with a non-zero status.
SANITIZER_ENV := \
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The tests that run under valgrind (ctest labels): decoding generated
# files and the corpus, hostile files, many sources at once, failing host
# calls, rows from short and failed reads, the start-to-shutdown order, and
# the SDK's metadata, alpha, orientation and check readers.
MEMCHECK_LABELS := decode|corpus|hostile|concurrency|faults|rows|lifecycle|sdk

.PHONY: all deps build check demo check-suite check-shipping check-asan \
        check-memcheck check-tsan install uninstall package bench bench-png \
        bench-thumbnail fuzz \
        clean

all: build

deps:
	@scripts/install-deps.sh

# Configures $(BUILD)/ARCH with that ABI's toolchain file; the sanitizer
# trees $(BUILD)/asan-ARCH and $(BUILD)/tsan-ARCH add their sanitizers.
configure = cmake -S . -B $(@D) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(1).cmake \
  $(CMAKE_FLAGS) $(2) >/dev/null || { rm -f $@; exit 1; }
# A normal tree configures again, keeping its cache, when this file (and
# so the parts it builds) changes. CMake leaves a cache it did not change
# untouched; dated as this file, it is up to date for make and no newer
# than the build files for CMake.
$(BUILD)/%/CMakeCache.txt: Makefile | deps
	$(call configure,$*,$(PARTS_normal))
	@touch -r Makefile $@
# A sanitizer tree configures anew, from an empty cache, when this file
# (and so its compiler or flags) changes; what is built stays where its
# flags do.
$(BUILD)/asan-%/CMakeCache.txt: Makefile | deps
	@rm -f $@
	$(call configure,$*,$(COMPILERS_asan) -DTGA_SANITIZE=$(SANITIZE_asan) \
	  $(SANITIZER_CMAKE_FLAGS) $(PARTS_sanitizer))
$(BUILD)/tsan-%/CMakeCache.txt: Makefile | deps
	@rm -f $@
	$(call configure,$*,-DTGA_SANITIZE=$(SANITIZE_tsan) $(SANITIZER_CMAKE_FLAGS) \
	  $(PARTS_sanitizer))

build: deps $(ARCHES:%=$(BUILD)/%/CMakeCache.txt)
	@for a in $(ARCHES); do cmake --build $(BUILD)/$$a -j $(JOBS) || exit 1; done

# Each pass stops make check at its first failure.
check:
	@$(MAKE) --no-print-directory check-suite
	@$(MAKE) --no-print-directory check-shipping
	@$(MAKE) --no-print-directory check-asan
	@$(MAKE) --no-print-directory check-memcheck
	@$(MAKE) --no-print-directory check-tsan

# CMAKE_BUILD_PARALLEL_LEVEL: the jobs of the build inside the clone test.
check-suite: build
	@for a in $(ARCHES); do \
	  echo "== tests: $$a"; \
	  CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) \
	    ctest --test-dir $(BUILD)/$$a --output-on-failure -j $(JOBS) || exit 1; \
	done

# Install, the example host and the Debian packages of each ABI, each
# checked in a scratch folder of its tree, then the packages of both ABIs
# installed together into a scratch dpkg root, and make uninstall after
# make install (scripts/check-shipping.sh).
check-shipping: package
	@for a in $(ARCHES); do \
	  echo "== shipping: $$a"; \
	  scripts/check-shipping.sh install $$a $(BUILD)/$$a $(BUILD)/$$a/check-install || exit 1; \
	  scripts/check-shipping.sh package $$a $(BUILD)/$$a $(BUILD)/$$a/check-package \
	    $(BUILD)/packages || exit 1; \
	done
	@echo "== shipping: both ABIs' packages together"
	@scripts/check-shipping.sh together $(BUILD) $(BUILD)/check-together $(BUILD)/packages
	@echo "== shipping: make install and make uninstall"
	@scripts/check-shipping.sh uninstall $(BUILD) $(BUILD)/check-uninstall

# The whole suite built with AddressSanitizer + UndefinedBehaviorSanitizer.
check-asan: $(ASAN_TREES:%=$(BUILD)/%/CMakeCache.txt)
	@for t in $(ASAN_TREES); do \
	  echo "== AddressSanitizer + UndefinedBehaviorSanitizer: $${t#asan-}"; \
	  cmake --build $(BUILD)/$$t -j $(JOBS) --target testprograms || exit 1; \
	  env $(SANITIZER_ENV) ctest --test-dir $(BUILD)/$$t --output-on-failure -j $(JOBS) \
	    || { echo "make check: failed under AddressSanitizer + UndefinedBehaviorSanitizer ($${t#asan-}): the reports are above" >&2; exit 1; }; \
	done

# The decoding tests of the normal builds under valgrind's memcheck.
check-memcheck: build
	@for a in $(ARCHES); do \
	  echo "== valgrind memcheck: $$a"; \
	  scripts/memcheck.sh $(BUILD)/$$a '$(MEMCHECK_LABELS)' $(JOBS) || exit 1; \
	done

# The concurrency test and tgaread's threaded PNG encoder's built with
# ThreadSanitizer.
check-tsan: $(TSAN_TREES:%=$(BUILD)/%/CMakeCache.txt)
	@for t in $(TSAN_TREES); do \
	  echo "== ThreadSanitizer: $${t#tsan-}"; \
	  cmake --build $(BUILD)/$$t -j $(JOBS) --target concurrency_test png_encoder_test || exit 1; \
	  env $(SANITIZER_ENV) ctest --test-dir $(BUILD)/$$t --output-on-failure -j $(JOBS) -L 'concurrency|encoder' \
	    || { echo "make check: failed under ThreadSanitizer ($${t#tsan-}): the reports are above" >&2; exit 1; }; \
	done

# Both ABIs under one prefix. The libraries of each go to its own
# lib/<multiarch>/, the headers are the same for both; tgaread and its
# manual page come from the first ABI (x86_64), the others install their
# plug-in and development files only.
PREFIX ?= /usr/local
DESTDIR ?=
install: build
	@first=1; for a in $(ARCHES); do \
	  if [ $$first = 1 ]; then parts=""; else parts="plugin dev"; fi; first=0; \
	  for c in $${parts:-all}; do \
	    DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/$$a --prefix "$(PREFIX)" \
	      $$( [ $$c = all ] || echo --component $$c ) || exit 1; \
	  done; \
	done

# What make install installs, removed: the same install staged into a
# scratch folder names the files, and each is removed below DESTDIR; then
# the folders of the project's own (include/tgasrc, lib/<multiarch>/tgasrc,
# share/doc/tgaread, ...) go once empty. Folders shared with others (bin,
# lib/<multiarch>/pkgconfig, ...) stay.
uninstall:
	@stage=$$(mktemp -d) && list=$$(mktemp) || exit 1; \
	trap 'rm -rf "$$stage" "$$list"' EXIT; \
	$(MAKE) --no-print-directory install DESTDIR="$$stage" PREFIX="$(PREFIX)" >/dev/null \
	  || { echo "make uninstall: cannot tell what make install installs" >&2; exit 1; }; \
	(cd "$$stage" && find . ! -type d) >"$$list"; \
	removed=0 absent=0; \
	while IFS= read -r f; do \
	  t="$(DESTDIR)$${f#.}"; \
	  if [ -e "$$t" ] || [ -L "$$t" ]; then \
	    rm -f "$$t" || exit 1; removed=$$((removed + 1)); \
	  else absent=$$((absent + 1)); fi; \
	done <"$$list"; \
	(cd "$$stage" && find ".$(PREFIX)" -mindepth 1 -depth -type d \
	  \( -name 'tgasrc*' -o -name tgaread \)) >"$$list"; \
	while IFS= read -r d; do rmdir "$(DESTDIR)$${d#.}" 2>/dev/null || true; done <"$$list"; \
	echo "make uninstall: removed $$removed files from $(DESTDIR)$(PREFIX)$$( [ $$absent = 0 ] || echo " ($$absent were not there)")"

# The Debian packages of each ABI, made by CPack from its tree's install
# rules (cmake/package.cmake), into $(BUILD)/packages/.
package: build
	@mkdir -p $(BUILD)/packages
	@for a in $(ARCHES); do \
	  (cd $(BUILD)/$$a && cpack -G DEB -B $(abspath $(BUILD))/packages) >$(BUILD)/packages/cpack-$$a.log 2>&1 \
	    || { cat $(BUILD)/packages/cpack-$$a.log >&2; echo "make package: CPack failed ($$a)" >&2; exit 1; }; \
	done
	@ls $(BUILD)/packages/*.deb

# The benchmark runs pinned to one CPU (BENCH_CPU; by default the last of
# those make may run on, the last number of its Cpus_allowed_list, as
# "0-13" or "2,5"; empty: unpinned); BENCH_ARGS go to Google Benchmark.
BENCH_CPU ?= $(shell sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | sed 's/.*[,-]//')
bench: build
	@for a in $(ARCHES); do \
	  echo "== bench: $$a"; \
	  $(if $(BENCH_CPU),taskset -c $(BENCH_CPU)) \
	    $(BUILD)/$$a/bench/tgabench $(BENCH_ARGS) || exit 1; \
	done

# tgaread's PNG encoder at every level against a libpng baseline, at
# --level 1 against the bare limit of its PNG stage, and at its default
# beside Pillow, ImageMagick, GraphicsMagick and netpbm
# (bench/png_bench.cpp). It runs pinned to PNG_BENCH_CPUS (by
# default the four before the last, which make bench takes), the
# conversions of its set to the first of them; PNG_BENCH_ARGS=--big adds
# the 16384 x 16384 picture on 1 and 4 CPUs.
PNG_BENCH_CPUS ?= $(shell n=$$(nproc); if [ $$n -ge 5 ]; then echo $$((n - 5))-$$((n - 2)); else echo 0-$$((n - 1)); fi)
bench-png: build
	@for a in $(ARCHES); do \
	  echo "== bench-png: $$a"; \
	  taskset -c $(PNG_BENCH_CPUS) $(BUILD)/$$a/bench/tgapngbench \
	    --work $(BUILD)/$$a/png-bench $(PNG_BENCH_ARGS) || exit 1; \
	done

# tgaread thumbnail against gdk-pixbuf-thumbnailer on the same generated
# files up to 16384 x 16384, time and peak memory
# (bench/thumbnail_bench.cpp), pinned to BENCH_CPU as make bench is;
# THUMB_BENCH_ARGS go to it (--size N, --runs N, --only TEXT).
bench-thumbnail: build
	@for a in $(ARCHES); do \
	  echo "== bench-thumbnail: $$a"; \
	  $(if $(BENCH_CPU),taskset -c $(BENCH_CPU)) $(BUILD)/$$a/bench/tgathumbbench \
	    --work $(BUILD)/$$a/thumbnail-bench $(THUMB_BENCH_ARGS) || exit 1; \
	done

# libFuzzer (clang, ASan, UBSan) on both ABIs at once, FUZZ_TIME seconds
# each; trees in $(BUILD)/fuzz-ARCH (see fuzz/README.md).
FUZZ_TIME ?= 600
fuzz: deps
	@FUZZ_TIME=$(FUZZ_TIME) FUZZ_TREE=$(BUILD)/fuzz-ARCH JOBS=$(JOBS) fuzz/run.sh

# The demo's samples are written anew each time by tgademo (with the TGA
# writer) and decoded by the x86_64 tgaread.
demo: build
	@rm -rf $(BUILD)/demo
	@$(BUILD)/x86_64/tgademo --tgaread $(BUILD)/x86_64/tgaread --out $(BUILD)/demo

clean:
	rm -rf $(BUILD)
