# Front door: `make demo` runs the main job, `make test` builds and runs the suite.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all build test stress demo bench asan tsan fuzz clean

all: build

build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The cross-process tests pinned to two CPUs, eight at a time, three rounds.
stress: build
	sh scripts/stress.sh $(BUILD)

DEMO_TARGETS = rodora-collect rodora-send rodora-queue rodora-host rodora-pct

# The demo needs only the tools: it builds those alone.
demo:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(CMAKE) --build $(BUILD) -j $(JOBS) --target $(DEMO_TARGETS)
	sh scripts/demo.sh $(BUILD)

bench: build
	sh scripts/bench.sh $(BUILD)

asan:
	$(CMAKE) -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DRODORA_SANITIZE=ON -DRODORA_BENCH=OFF >/dev/null
	$(CMAKE) --build build-asan -j $(JOBS)
	cd build-asan && ctest -j $(JOBS) --output-on-failure

tsan:
	$(CMAKE) -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DRODORA_TSAN=ON -DRODORA_BENCH=OFF >/dev/null
	$(CMAKE) --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j $(JOBS) --output-on-failure -L threads

# libFuzzer targets (clang), each run for FUZZ_SECS from its seed corpus.
FUZZ_SECS ?= 60
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,fuzz_%,$(wildcard fuzz/*_fuzz.cpp))
fuzz:
	$(CMAKE) -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DRODORA_FUZZ=ON -DRODORA_TESTS=OFF -DRODORA_BENCH=OFF >/dev/null
	$(CMAKE) --build build-fuzz -j $(JOBS) --target $(FUZZ_TARGETS)
	sh scripts/fuzz.sh build-fuzz $(FUZZ_SECS)

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
