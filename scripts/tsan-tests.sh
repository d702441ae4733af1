#!/usr/bin/env bash
# Builds the tests whose threads work against each other with ThreadSanitizer (in place of the
# address and undefined-behaviour sanitizers of the main build) and runs them.
#
#   scripts/tsan-tests.sh            the default labels and test programs below
#   TSAN_LABELS=... TSAN_TARGETS="..." scripts/tsan-tests.sh
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${TSAN_BUILD:-build/tsan}
LABELS=${TSAN_LABELS:-hsm|traycore|dbplatform}
TARGETS=${TSAN_TARGETS:-card_hsm_test sim_hsm_test hsm_bench norix_hsm_sim orv_scs_core_test orv_scs_stop_client_test orv_scs_servers_test pelum doorbench_platform_server_test doorbench_tel_frame_test}
JOBS=${JOBS:-$(nproc)}

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DNORIX_SANITIZE=OFF \
  -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" --target $TARGETS
cd "$BUILD_DIR"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest -L "$LABELS" --output-on-failure -j "$JOBS" --timeout 600
