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

# Runs the main job on the built-in simulated reader set: the control norixctl driven by comhost
# on a fresh card bench, with the simulated HSM interface server on loopback (scripts/demo.sh).
# The programs come from an optimised build without sanitizers.
DEMO_BUILD ?= build/release
demo: deps
	cmake -S . -B $(DEMO_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(DEMO_BUILD) -j $(JOBS) --target comhost norixctl norix_hsm_sim cardbench norix_sim_bench
	scripts/demo.sh $(DEMO_BUILD)/bin

# Builds the benchmarks optimised and without sanitizers, and runs them.
bench: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j $(JOBS) --target crypto_bench hsm_bench tray_refresh_bench doorplatform_bench doorfleet-sim
	build/release/bin/crypto_bench
	build/release/bin/hsm_bench
	build/release/bin/tray_refresh_bench
	build/release/bin/doorplatform_bench

clean:
	rm -rf build
