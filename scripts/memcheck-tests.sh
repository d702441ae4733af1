#!/usr/bin/env bash
# Runs the card engine's and the control's in-process tests under Valgrind memcheck, on a build
# without sanitizers (build/memcheck): reads of uninitialised bytes, which AddressSanitizer does
# not see, and invalid accesses and definite leaks besides. Any error fails the run.
#
#   scripts/memcheck-tests.sh                       the test programs below
#   MEMCHECK_TARGETS="card_m1card_test" scripts/memcheck-tests.sh
#
# Left out, and why:
#   - the programs' *_pcscd_test twins: the engine code they run is the same as in-process, and
#     the readers live in pcscd and the reader server, other processes memcheck does not follow;
#   - child processes the tests start (the e-purse host of the retry-in-a-new-process cases,
#     norix_sim_bench, the simulated HSM interface server): memcheck watches the test process only;
#   - card_control_windows_qt_test and the Qt windows: Qt's own start-up is not ours to check and
#     takes minutes under memcheck;
#   - the fuzz targets: they run with AddressSanitizer and UndefinedBehaviorSanitizer (make fuzz-ci);
#   - PurseRegister.ProcessesSharingTheRegisterLoseNothing (see run_one): memcheck's slowness,
#     not a fault, makes its processes miss the register's lock wait.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${MEMCHECK_BUILD:-build/memcheck}
JOBS=${JOBS:-$(nproc)}
TARGETS=${MEMCHECK_TARGETS:-card_commands_test card_cpuuser_test card_epurse_test card_epurse_money_test \
card_m1card_test card_m1card_keys_test card_psam_test card_purse_register_test card_reader_test card_mifare_test \
card_keycard_test card_keycard_data_test card_m1_keys_test card_m1_sector_test card_util_test card_crypto_test \
card_log_test card_message_test card_hsm_test card_control_test}

command -v valgrind >/dev/null || { echo "memcheck-tests: valgrind is not installed (scripts/install-deps.sh)" >&2; exit 1; }

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Debug -DNORIX_SANITIZE=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD_DIR" -j "$JOBS" --target $TARGETS norix_purse_host norixctl norix_sim_bench

logs="$BUILD_DIR/memcheck-logs"
rm -rf "$logs"
mkdir -p "$logs"
export LOGS="$logs" BIN="$BUILD_DIR/bin"
run_one() {
  local t=$1
  # The environment each test has under CTest (the ENV of its norix_add_test).
  local env=(TZ=UTC)
  [ "$t" = card_control_test ] && env+=(NORIX_PCSC_PROVIDER=sim NORIX_ANSI_CODEPAGE=936 NORIX_OEM_CODEPAGE=936)
  # A test that counts on timing memcheck cannot keep: four processes that each record and clear
  # 150 times within the register's 5 s lock wait (each change synced to disk).
  local filter=()
  [ "$t" = card_purse_register_test ] && filter=(--gtest_filter=-PurseRegister.ProcessesSharingTheRegisterLoseNothing)
  if env "${env[@]}" valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
       --errors-for-leak-kinds=definite --show-leak-kinds=definite --num-callers=30 \
       --log-file="$LOGS/$t.valgrind" "$BIN/$t" --gtest_brief=1 "${filter[@]}" >"$LOGS/$t.out" 2>&1; then
    echo "memcheck $t: clean"
  else
    echo "memcheck $t: FAILED (exit $?)"
    tail -n 40 "$LOGS/$t.out"
    grep -A 30 -m 3 "^==[0-9]*== [A-Z]" "$LOGS/$t.valgrind" | head -n 120
    return 1
  fi
}
export -f run_one
# shellcheck disable=SC2086
printf '%s\n' $TARGETS | xargs -P "$JOBS" -I{} bash -c 'run_one {}'
