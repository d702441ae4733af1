# Sourced by the scripts that drive the control through comhost on a fresh card bench (demo.sh,
# the control's workflow tests). Registers norixctl into a private registry, starts the simulated
# HSM interface server on loopback, and gives:
#   step NAME SCRIPT   runs the comhost script (a new process) and records whether it passed;
#                      after the first failure the later steps are only listed as not run,
#                      unless KEEP_GOING=1; what it printed (the calls, message boxes, progress
#                      lines and results, in order) stays in $LAST_ERR
#   key_tree_steps     the steps that issue the platform's root card, the enterprise mother card of
#                      $ENTERPRISE and its user mother card (left in the contact reader)
#   maker_card_steps   the CPU user cards of the vendor dialog's makers 5 and 6 issued in the
#                      security modes their issue allows, each then recharged, debited and read
#                      (needs the user mother card in the contact reader)
#   summary            prints each step with its outcome; returns 1 when any step failed
# Expects BIN (the folder with comhost, norixctl.ocx, norix_hsm_sim and cardbench) and, optionally,
# WORK (a folder kept afterwards; default a new temporary folder, removed at the end when the run
# passed and kept, with its path printed, when it failed).

KEEP=1
if [ -z "${WORK:-}" ]; then
    WORK=$(mktemp -d /tmp/norix-bench-XXXXXX) || exit 1
    KEEP=0
fi
mkdir -p "$WORK" || exit 1
WORK=$(cd "$WORK" && pwd)
chmod 700 "$WORK"
HSM_PID=

cleanup() {
    local status=$?
    [ -n "$HSM_PID" ] && kill "$HSM_PID" 2>/dev/null && wait "$HSM_PID" 2>/dev/null
    if [ "$status" = 0 ]; then
        [ "$KEEP" = 0 ] && rm -rf "$WORK"
        return
    fi
    echo "the work folder is kept: $WORK" >&2
    echo "  card bench: $WORK/bench; daily log: $WORK/log; step N of the summary: its script" \
        "$WORK/step-N.script and what it printed $WORK/step-N.err" >&2
}
trap cleanup EXIT

export NORIX_REGISTRY=$WORK/registry.reg
export NORIX_SIM_BENCH=$WORK/bench
export NORIX_PCSC_PROVIDER=sim
export NORIX_LOG_ROOT=$WORK/log
export NORIX_ANSI_CODEPAGE=936
mkdir -p "$NORIX_LOG_ROOT"

PROGID=NORIXCTL.norixctlCtrl.1
STEPS=()
RESULTS=()
STOPPED=0  # a step failed and the later ones are not run

step() {
    local name=$1
    STEPS+=("$name")
    if [ "$STOPPED" = 1 ]; then
        RESULTS+=("not run")
        return 0
    fi
    # Files of the step by its number in the summary, from 1.
    local script=$WORK/step-${#STEPS[@]}.script err=$WORK/step-${#STEPS[@]}.err
    printf '%s\n' "$2" >"$script"
    echo
    echo "=== $name"
    LAST_ERR=$err
    # Calls, boxes, progress lines and results in the order they happen, also kept in $err.
    "$BIN/comhost" --messages script run "$script" 2>&1 | tee "$err"
    local rc=${PIPESTATUS[0]}
    if [ $rc = 0 ]; then
        RESULTS+=(passed)
    else
        RESULTS+=(FAILED)
        [ "${KEEP_GOING:-0}" = 1 ] || STOPPED=1
    fi
}

summary() {
    echo
    echo "=== summary"
    local i failed=0 skipped=0
    for i in "${!STEPS[@]}"; do
        printf '  %-8s %s\n' "${RESULTS[$i]}" "${STEPS[$i]}"
        [ "${RESULTS[$i]}" = passed ] || failed=1
        [ "${RESULTS[$i]}" = "not run" ] && skipped=$((skipped + 1))
    done
    if [ $failed = 0 ]; then
        echo "all ${#STEPS[@]} steps passed"
        return 0
    fi
    if [ $skipped -gt 0 ]; then
        echo "the run failed; $skipped steps did not run"
    else
        echo "the run failed"
    fi
    return 1
}

# The key tree that user cards need: root card, enterprise mother card, user mother card.
key_tree_steps() {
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
}

# The CPU user cards of makers 5 and 6: the newer cards of a fresh bench (cpu-5, cpu-6), another
# newer one of maker 6 and an older card of each maker (made here). Maker 5's issue has no HSM
# form: it stops with 31 after the external authentication, and the card stays blank for the issue
# from the user mother card.
#   card    kind     maker  mode  application id  issue
MAKER_CARDS=(
    "cpu-5  -        5      2     20140501        refused"
    "cpu-5  -        5      0     20140501        issued"
    "cpu-5b cpu5old  5      0     20140502        issued"
    "cpu-6  -        6      0     20140601        issued"
    "cpu-6b cpu6     6      2     20140602        issued"
    "cpu-6c cpu6old  6      2     20140603        issued"
)
maker_card_steps() {
    local aid=D1560000401020300000001100000000 row card kind maker mode app outcome issue list
    for row in "${MAKER_CARDS[@]}"; do
        read -r card kind maker mode app outcome <<<"$row"
        if [ "$STOPPED" = 1 ]; then  # the bench stays as the failed step left it
            step "maker $maker card $card in security mode $mode" ""
            continue
        fi
        if [ "$kind" != - ]; then "$BIN/cardbench" new "$kind" "$card" >/dev/null || return 1; fi
        issue="create $PROGID
call norix_set_security_model u:$mode
bench insert contactless $card
choose $maker
call norix_dist_ucard s:$aid s:12345 u:3 u:$ENTERPRISE s:示范 u:$app s:张三 $DAYS u:1 u:2 u:1 s:110101199001011234"
        if [ "$outcome" = refused ]; then
            cp "$NORIX_SIM_BENCH/cards/$card" "$WORK/$card.before"
            step "maker $maker card $card refused in security mode $mode (code 31), left blank" "$issue
expect s:
expect-box 目前发卡程序不支持该厂商的用户卡!
call norix_set_security_model u:0"
            if ! cmp -s "$WORK/$card.before" "$NORIX_SIM_BENCH/cards/$card"; then
                echo "FAILED: the card $card was changed"
                RESULTS[-1]=FAILED
            fi
            continue
        fi
        # The trade list (a mode-0 service) reads the maker's records its own way.
        list=
        [ "$mode" = 0 ] && list="
call norix_get_trade_list u:$maker s:$aid s: u:$app u:$ENTERPRISE
expect-like 0,300,06,2,[-0-9]{10}.[0-9:]{8}..0,800,02,1,[-0-9]{10}.[0-9:]{8}..[*]{3}.."
        step "maker $maker card $card issued in security mode $mode; recharge, deduction, balance" "$issue
expect-like $maker,8600020${app}[0-9],[1-9][0-9]*
answer OK
call norix_recharge u:$maker s:$aid s: u:$app u:800 u:1 u:$ENTERPRISE
expect s:800,1
answer OK
call norix_deduction u:$maker s:$aid s: u:$app u:300 u:2 u:$ENTERPRISE
expect-like 500,0,[1-9][0-9]*,[0-9]+,[0-9]+
call norix_get_balance u:$maker s:$aid s: u:$ENTERPRISE
expect i:500$list
call norix_set_security_model u:0"
    done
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
