#!/bin/bash
# The main job on the simulated readers: registers the control norixctl into a private registry,
# starts the simulated HSM interface server on loopback, and runs through comhost, on a fresh card
# bench, the key-card part of the platform's work, printing each call and its result and a
# summary at the end. Each step is one comhost run (a new process: the cards it leaves on the
# bench are the ones the next step finds). Fails when any step does.
#
#   scripts/demo.sh BIN_DIR [WORK_DIR]
#
# BIN_DIR holds comhost, norixctl.ocx, norix_hsm_sim and cardbench; WORK_DIR (default: a new
# temporary folder, removed at the end) receives the registry, the bench and the logs.
set -u

BIN=$(cd "${1:?usage: scripts/demo.sh BIN_DIR [WORK_DIR]}" && pwd) || exit 2
KEEP=0
if [ $# -ge 2 ]; then
    WORK=$2
    KEEP=1
    mkdir -p "$WORK" || exit 1
else
    WORK=$(mktemp -d /tmp/norix-demo-XXXXXX) || exit 1
fi
WORK=$(cd "$WORK" && pwd)
chmod 700 "$WORK"
HSM_PID=

cleanup() {
    [ -n "$HSM_PID" ] && kill "$HSM_PID" 2>/dev/null && wait "$HSM_PID" 2>/dev/null
    [ "$KEEP" = 0 ] && rm -rf "$WORK"
}
trap cleanup EXIT

export NORIX_REGISTRY=$WORK/registry.reg
export NORIX_SIM_BENCH=$WORK/bench
export NORIX_PCSC_PROVIDER=sim
export NORIX_LOG_ROOT=$WORK/log
export NORIX_ANSI_CODEPAGE=936
mkdir -p "$NORIX_LOG_ROOT"

PROGID=NORIXCTL.norixctlCtrl.1
APP_ID=20130907
ENTERPRISE=300
DAYS="u:20200101 u:20991231"
STEPS=()
RESULTS=()

# step NAME SCRIPT: runs the comhost script and records whether it passed.
step() {
    local name=$1 script=$WORK/step-${#STEPS[@]}.script
    printf '%s\n' "$2" >"$script"
    echo
    echo "=== $name"
    STEPS+=("$name")
    if "$BIN/comhost" --messages script run "$script"; then
        RESULTS+=(passed)
    else
        RESULTS+=(FAILED)
        summary
        exit 1
    fi
}

summary() {
    echo
    echo "=== summary"
    local i failed=0
    for i in "${!STEPS[@]}"; do
        printf '  %-8s %s\n' "${RESULTS[$i]}" "${STEPS[$i]}"
        [ "${RESULTS[$i]}" = passed ] || failed=1
    done
    if [ $failed = 0 ]; then echo "all ${#STEPS[@]} steps passed"; else echo "the main job failed"; fi
}

echo "=== set-up in $WORK"
"$BIN/comhost" regsvr "$BIN/norixctl.ocx" || exit 1
methods=$("$BIN/comhost" typeinfo $PROGID | wc -l)
echo "type library of $PROGID: $methods methods"
[ "$methods" = 19 ] || { echo "expected 19 methods" >&2; exit 1; }

"$BIN/norix_hsm_sim" --port 0 >"$WORK/hsm.out" 2>"$WORK/hsm.err" &
HSM_PID=$!
for _ in $(seq 100); do
    grep -q 'listening on' "$WORK/hsm.out" 2>/dev/null && break
    sleep 0.05
done
HSM_PORT=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/hsm.out")
[ -n "$HSM_PORT" ] || { echo "the simulated HSM interface server did not start" >&2; cat "$WORK/hsm.err" >&2; exit 1; }
export NORIX_HSM_HOST=127.0.0.1 NORIX_HSM_PORT=$HSM_PORT
echo "simulated HSM interface server on 127.0.0.1:$HSM_PORT"
"$BIN/cardbench" list || exit 1

step "root card (security mode 0)" "
create $PROGID
call norix_set_security_model u:0
answer OK
answer OK
call norix_dist_kcard u:0 u:1 s:NORIX u:0 u:0 s: s: u:0 $DAYS u:$APP_ID
expect s:0,$APP_ID,4294967295,1"

step "enterprise mother card" "
create $PROGID
answer OK insert contact keycard-2
answer OK
call norix_dist_kcard u:1 u:7 s:示范发卡单位 u:13 u:$ENTERPRISE s:示范企业 s:示范路1号 u:0 $DAYS u:$APP_ID
expect s:0,$APP_ID,4294967295,1"

step "user mother card" "
create $PROGID
answer OK insert contact keycard-3
answer OK
call norix_dist_kcard u:2 u:8 s: u:0 u:$ENTERPRISE s: s: u:0 $DAYS u:$((APP_ID + 1))
expect s:0,$((APP_ID + 1)),4294967295,1"

step "customer-id check" "
create $PROGID
call norix_check_customid u:$ENTERPRISE
expect u:1
call norix_check_customid u:$((ENTERPRISE + 1))
expect u:0"

step "parent check" "
create $PROGID
call norix_check_parent_card u:$ENTERPRISE u:2
expect u:$((APP_ID + 1))"

step "Mifare key of the enterprise (from the user mother card)" "
create $PROGID
call norix_create_mifare_key u:$ENTERPRISE
expect-like [0-9a-f]{12}"

step "PSAM in security mode 0 (from the enterprise mother card)" "
create $PROGID
bench insert contact keycard-2
answer OK insert contact psam-1
answer OK
call norix_dist_kcard u:3 u:7 s: u:0 u:$ENTERPRISE s: s: u:12345678 $DAYS u:$APP_ID
expect s:0,$APP_ID,4294967295,1"

step "wash the PSAM in security mode 0" "
create $PROGID
answer OK insert contact keycard-2
answer OK insert contact psam-1
answer OK
call norix_format_kcard u:3 u:$ENTERPRISE
expect u:4294967295"

step "PSAM in security mode 2 (from the HSM)" "
create $PROGID
call norix_set_security_model u:2
answer OK
call norix_dist_kcard u:3 u:7 s: u:0 u:$ENTERPRISE s: s: u:12345678 $DAYS u:$APP_ID
expect s:0,$APP_ID,4294967295,1"

step "wash the PSAM in security mode 2" "
create $PROGID
call norix_set_security_model u:2
answer OK
answer OK
call norix_format_kcard u:3 u:$ENTERPRISE
expect u:4294967295"

step "key cards are refused in security mode 2" "
create $PROGID
call norix_set_security_model u:2
answer OK
call norix_dist_kcard u:0 u:1 s:NORIX u:0 u:0 s: s: u:0 $DAYS u:$APP_ID
expect s:
expect-box 如果加密机已经可以使用，则无需要发行用户母卡了!
call norix_set_security_model u:0"

step "wash the user mother card" "
create $PROGID
answer OK insert contact keycard-2
answer OK insert contact keycard-3
answer OK
call norix_format_kcard u:2 u:$ENTERPRISE
expect u:4294967295"

step "wash the enterprise mother card" "
create $PROGID
answer OK insert contact keycard-1
answer OK insert contact keycard-2
answer OK
call norix_format_kcard u:1 u:$ENTERPRISE
expect u:4294967295"

step "wash the root card" "
create $PROGID
answer OK insert contact keycard-1
answer OK
call norix_format_kcard u:0 u:0
expect u:4294967295"

echo
"$BIN/cardbench" list
summary
