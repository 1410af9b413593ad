# Front door: `make demo` runs the main job, `make test` builds and runs the suite.
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE ?= cmake

.PHONY: all build test demo bench asan tsan clean

all: build

build:
	$(CMAKE) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(CMAKE) --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

demo: build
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

clean:
	rm -rf $(BUILD) build-asan build-tsan
