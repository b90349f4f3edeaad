# The quick start: `make test`, `make run`, `make demo`. Each target installs what is missing first.
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
JOBS ?= $(shell nproc)
CMAKE_TEST_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTIDEWELL_SANITIZE=ON
CMAKE_RELEASE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF

.PHONY: setup build release test faults run demo bench fuzz fuzz-replay format format-check clean

setup:
	@tools/setup.sh

build: setup
	@cmake -S . -B $(BUILD_DIR) $(CMAKE_TEST_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

release: setup
	@cmake -S . -B $(RELEASE_DIR) $(CMAKE_RELEASE_FLAGS) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 300

# The whole fault matrix with the kill soaks and the system-call torture (several minutes); `make
# test` runs a short slice of it.
faults: build
	@TIDEWELL_RELEASE_APP=$(RELEASE_DIR)/app/tidewell tests/faults/run-faults.sh $(BUILD_DIR)

run: release
	@$(RELEASE_DIR)/app/tidewell

demo: release
	@tools/demo/run-demo.sh $(RELEASE_DIR)

bench: release
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DTIDEWELL_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@status=0; for b in build-bench/tools/bench/bench_*; do \
	  if [ -x "$$b" ]; then "$$b" || { echo "$$b failed" >&2; status=1; }; fi; \
	done; tools/bench/parsefeed-callgrind.sh build-bench || status=1; tools/bench/refresh.sh build-bench || status=1; exit $$status

fuzz: setup
	@JOBS=$(JOBS) tools/fuzz.sh explore $(SECONDS)

fuzz-replay: setup
	@JOBS=$(JOBS) tools/fuzz.sh replay

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: setup
	@git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) build-bench build-fuzz
