# The two commands of the README, and a few conveniences around them.
BUILD ?= build/debug
JOBS  ?= $(shell nproc)

RELEASE ?= build/release

.PHONY: deps deps-programs configure build test tsan memcheck fuzz fuzz-build fuzz-ci release demo demo-repeat bench clean

# The Debian packages a target needs: installed when missing (as root), else named with the command
# that installs them. `deps` is everything the tests need too; `deps-programs` only what building
# and running the programs needs (make release and make demo ask for no more).
deps:
	scripts/install-deps.sh all

deps-programs:
	scripts/install-deps.sh programs

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Debug

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Installs what is missing, configures, builds and runs every test, then the main job on the
# release build several times, the ThreadSanitizer run, the Valgrind memcheck run and a short run
# of every fuzz target.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) demo-repeat
	$(MAKE) tsan
	$(MAKE) memcheck
	$(MAKE) fuzz-ci

# The tests whose threads work against each other, built and run with ThreadSanitizer.
tsan: deps
	JOBS=$(JOBS) scripts/tsan-tests.sh

# The card engine's and the control's in-process tests under Valgrind memcheck, on a build without
# sanitizers (build/memcheck): uninitialised reads, which AddressSanitizer does not see.
memcheck: deps
	JOBS=$(JOBS) scripts/memcheck-tests.sh

# Runs the main job on the built-in simulated reader set: the control norixctl driven by comhost
# on a fresh card bench, with the simulated HSM interface server on loopback (scripts/demo.sh).
# The programs come from the release build (make release).
demo: release
	scripts/demo.sh $(RELEASE)/bin

# The main job on the release build DEMO_RUNS times in a row, each run in fresh processes: the
# release build's timing is not the sanitizer build's. Fails at the first run with a failed step
# and shows that run's output (the work folder it kept is named at its end).
DEMO_RUNS ?= 5
demo-repeat: release
	@mkdir -p $(RELEASE)/demo-runs; \
	for run in $$(seq $(DEMO_RUNS)); do \
	  log=$(RELEASE)/demo-runs/run-$$run.log; \
	  if scripts/demo.sh $(RELEASE)/bin >$$log 2>&1; then \
	    echo "demo run $$run of $(DEMO_RUNS): $$(tail -n 1 $$log)"; \
	  else \
	    cat $$log; echo "demo run $$run of $(DEMO_RUNS) failed"; exit 1; \
	  fi; \
	done

# Builds every program a person runs (the CMake target `programs`) optimised and without
# sanitizers in build/release: the programs to run come from there (build/release/bin).
# A release build configured once is reused (CMake itself reconfigures when a CMakeLists.txt changed).
release: deps-programs $(RELEASE)/CMakeCache.txt
	cmake --build $(RELEASE) -j $(JOBS) --target programs

$(RELEASE)/CMakeCache.txt: | deps-programs
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release

# Runs the benchmarks of the release build.
bench: deps release
	$(RELEASE)/bin/crypto_bench
	$(RELEASE)/bin/hsm_bench
	$(RELEASE)/bin/tray_refresh_bench
	$(RELEASE)/bin/doorplatform_bench
	sim/readers/tests/in_private_pcscd_namespace.sh $(RELEASE)/bin/reader_server_bench
	sim/readers/tests/in_private_pcscd_namespace.sh $(RELEASE)/bin/control_bench

clean:
	rm -rf build

# The fuzz build (fuzz/README.md): clang with libFuzzer and the address and undefined-behaviour
# sanitizers, the system's GBK literals rewritten into escapes by fuzz/clang-gbk++.
FUZZ_BUILD ?= build/fuzz
FUZZ_SECONDS ?= 180
FUZZ_CI_SECONDS ?= 4
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DNORIX_SANITIZE=OFF -DNORIX_FUZZ=ON \
	  -DNORIX_FUZZ_CI_SECONDS=$(FUZZ_CI_SECONDS) \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=$(CURDIR)/fuzz/clang-gbk++ \
	  -DCMAKE_C_FLAGS="-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
	  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
	  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

# Runs every fuzz target for FUZZ_SECONDS seconds (FUZZ_JOBS at a time) and prints what each reached.
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$${FUZZ_JOBS:-1} fuzz/run-all.sh $(FUZZ_BUILD)

# CI: every target replays its seed corpus and runs FUZZ_CI_SECONDS seconds beyond it.
fuzz-ci: fuzz-build
	cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure -j $(JOBS) --timeout 600
