# Front door: `make demo` runs the main job, `make test` builds and runs the suite.
# Each first checks the machine (scripts/prereq.sh): what is missing is
# installed with apt when we may, else we stop naming the command to run.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE ?= cmake
PREREQ = sh scripts/prereq.sh

.PHONY: all build suite test stress demo man-check bench asan tsan cross fuzz deb deb-check clean

all: build

build:
	@$(PREREQ) build
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRODORA_REQUIRE_TESTS=OFF >/dev/null
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The suite must run: configuring stops when GoogleTest is missing, and ctest
# fails when it finds no tests.
test: suite
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --no-tests=error

suite:
	@$(PREREQ) test
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRODORA_TESTS=ON -DRODORA_REQUIRE_TESTS=ON >/dev/null
	$(CMAKE) --build $(BUILD) -j $(JOBS)

# The cross-process tests pinned to two CPUs, eight at a time, three rounds.
stress: suite
	sh scripts/stress.sh $(BUILD)

# The demo builds the tools alone, quietly (the log is in the build directory).
demo:
	@$(PREREQ) demo
	@sh scripts/demo.sh $(BUILD) $(JOBS)

man-check:
	@$(PREREQ) man
	sh scripts/mancheck.sh man

# The peers are optional: without them the queue runs beside the kernel alone.
bench:
	@$(PREREQ) bench || echo "make bench: the peers above are left out"
	@$(MAKE) --no-print-directory build
	sh scripts/bench.sh $(BUILD)

asan:
	@$(PREREQ) test
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DRODORA_SANITIZE=ON -DRODORA_BENCH=OFF >/dev/null
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) --output-on-failure

tsan:
	@$(PREREQ) test
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DRODORA_TSAN=ON -DRODORA_BENCH=OFF >/dev/null
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j $(JOBS) --output-on-failure -L threads

# The library, tools and tests cross-built for s390x (big-endian) and aarch64
# (weakly ordered), the byte-format tests run under qemu-user; skipped with
# the reason where the cross compilers cannot be had. ARCHS picks some.
ARCHS ?= s390x aarch64
cross:
	JOBS=$(JOBS) sh scripts/cross.sh $(ARCHS)

# libFuzzer targets (clang), each run for FUZZ_SECS from its seed corpus.
FUZZ_SECS ?= 60
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,fuzz_%,$(wildcard fuzz/*_fuzz.cpp))
fuzz:
	$(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DRODORA_FUZZ=ON -DRODORA_TESTS=OFF -DRODORA_BENCH=OFF >/dev/null
	$(CMAKE) --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	sh scripts/fuzz.sh build-fuzz $(FUZZ_SECS)

# Debian packages in build-deb/ (dpkg-buildpackage, checked by lintian); the
# check installs them, uses them and removes them (root).
deb:
	@$(PREREQ) deb
	sh scripts/deb.sh build-deb
deb-check: deb
	sh scripts/deb-check.sh build-deb

clean:
	rm -rf $(BUILD) build-asan build-tsan build-cross build-fuzz build-deb
