# The two commands of the README, and a few conveniences around them.
BUILD ?= build/debug
JOBS  ?= $(shell nproc)

RELEASE ?= build/release

.PHONY: deps configure build test tsan release demo bench clean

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
# The programs come from the release build (make release).
demo: release
	scripts/demo.sh $(RELEASE)/bin

# Builds every program a person runs (the CMake target `programs`) optimised and without
# sanitizers in build/release: the programs to run come from there (build/release/bin).
release: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(RELEASE) -j $(JOBS) --target programs

# Runs the benchmarks of the release build.
bench: release
	$(RELEASE)/bin/crypto_bench
	$(RELEASE)/bin/hsm_bench
	$(RELEASE)/bin/tray_refresh_bench
	$(RELEASE)/bin/doorplatform_bench

clean:
	rm -rf build
