#!/bin/bash
# Two processes recharge the same bench card at the same moment, round after round: the card
# must end each round with exactly the recharges that were reported done, and each process must
# be told the truth (a recharge reported done is on the card, one reported failed is not).
# NORIX_SIM_BENCH_HOLD_MS widens the window in which both processes could have the card loaded.
#
#   card_control/tests/bench_race_test.sh BIN_DIR [ROUNDS]
set -u

BIN=$(cd "${1:?usage: bench_race_test.sh BIN_DIR [ROUNDS]}" && pwd) || exit 2
ROUNDS=${2:-12}
WORK=${WORK:-}
# shellcheck source=../../scripts/bench_session.sh
. "$(dirname "$0")/../../scripts/bench_session.sh"

APP_ID=20130907
ENTERPRISE=300
DAYS="u:20200101 u:20991231"
AID=D1560000401020300000001100000000
USER=20130907

key_tree_steps
"$BIN/cardbench" insert contactless cpu-1 >/dev/null || exit 1
step "CPU user card issue" "
create $PROGID
choose 1
call norix_dist_ucard s:$AID s:12345 u:3 u:$ENTERPRISE s:示范 u:$USER s:张三 $DAYS u:1 u:2 u:1 s:110101199001011234
expect-like 1,[0-9]+,[1-9][0-9]*"
summary >/dev/null || { summary; exit 1; }

# Prints what norix_recharge returned ("" when it failed).
recharge() {
    local amount=$1 serial=$2 out=$WORK/recharge-$1
    printf '%s\n' "create $PROGID" "answer OK" \
        "call norix_recharge u:1 s:$AID s: u:$USER u:$amount u:$serial u:$ENTERPRISE" >"$out.script"
    NORIX_SIM_BENCH_HOLD_MS=150 "$BIN/comhost" --messages script run "$out.script" >"$out.out" 2>"$out.err"
    sed -n 's/^norix_recharge -> //p' "$out.out"
}

balance() {
    printf '%s\n' "create $PROGID" "call norix_get_balance u:1 s:$AID s: u:$ENTERPRISE" >"$WORK/balance.script"
    "$BIN/comhost" --messages script run "$WORK/balance.script" 2>/dev/null | sed -n 's/^norix_get_balance -> //p'
}

failed=0
done_count=0
expected=$(balance)
echo "start balance: $expected"
for round in $(seq 1 "$ROUNDS"); do
    recharge 1 $((round * 2)) >"$WORK/a" &
    first=$!
    recharge 1000 $((round * 2 + 1)) >"$WORK/b" &
    wait "$first" $!  # not the HSM simulator, which runs in the background till the end
    a=$(cat "$WORK/a")
    b=$(cat "$WORK/b")
    before=$expected
    [ -n "$a" ] && expected=$((expected + 1)) && done_count=$((done_count + 1))
    [ -n "$b" ] && expected=$((expected + 1000)) && done_count=$((done_count + 1))
    now=$(balance)
    echo "round $round: recharge 1 -> '${a}', recharge 1000 -> '${b}', balance $before -> $now"
    if [ "$now" != "$expected" ]; then
        echo "FAILED: the card holds $now, the recharges reported done make $expected"
        failed=1
        expected=$now
    fi
    # A recharge reported done tells the balance after it: after the other one or not.
    for pair in "$a 1" "$b 1000"; do
        set -- $pair
        [ $# = 2 ] || continue
        result=${1%%,*}
        if [ "$result" != $((before + $2)) ] && [ "$result" != "$now" ]; then
            echo "FAILED: recharge of $2 reported balance $result (before $before, after both $now)"
            failed=1
        fi
    done
done
for side in 1 1000; do
    if grep -q "not saved" "$WORK/recharge-$side.err"; then
        echo "FAILED: a card save was refused:"
        cat "$WORK/recharge-$side.err"
        failed=1
    fi
done
echo "$done_count of $((ROUNDS * 2)) recharges reported done"
[ "$done_count" -gt 0 ] || failed=1
[ $failed = 0 ] && echo "no recharge lost or doubled in $ROUNDS rounds"
exit $failed
