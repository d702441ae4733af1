# The two commands of the README, and a few conveniences around them.
BUILD ?= build/debug
JOBS  ?= $(shell nproc)

.PHONY: deps configure build test tsan demo bench clean

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Installs what is missing, configures, builds and runs every test, then the ThreadSanitizer run.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) tsan

# The tests whose threads work against each other, built and run with ThreadSanitizer.
tsan: deps
	JOBS=$(JOBS) scripts/tsan-tests.sh

# Runs the main job on the built-in simulated reader set. Not there yet: it says so and fails
# at once, without building first.
demo:
	@echo "The main job is not there yet: it comes with the control norixctl, run by comhost on the simulated readers." >&2
	@exit 1

# Builds the benchmarks optimised and without sanitizers, and runs them.
bench: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS) --target crypto_bench hsm_bench tray_refresh_bench
	build/release/bin/crypto_bench
	build/release/bin/hsm_bench
	build/release/bin/tray_refresh_bench

clean:
	rm -rf build
