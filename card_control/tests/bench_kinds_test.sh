#!/bin/bash
# The card bench's kinds of card, each in the operation of the control that needs it, through
# comhost on a fresh bench, one process per step: CPU cards of makers 3 and 4 issued, loaded and
# debited, a card of the wallet directory with transport key B issued and loaded, the ID-only directory refusing a
# wallet application and taking an ID one, a faulty version-2 card refused at issue, a CPU card
# without the platform's application detected as such, and one APDU sent to a bench card by hand.
#
#   bench_kinds_test.sh BIN_DIR
set -u
BIN=$(cd "${1:?usage: bench_kinds_test.sh BIN_DIR}" && pwd) || exit 2
WORK=
APP_ID=20130907
ENTERPRISE=300
DAYS="u:20200101 u:20991231"
KEEP_GOING=1
# shellcheck source=../../scripts/bench_session.sh
. "$(dirname "$0")/../../scripts/bench_session.sh"

key_tree_steps
AID_A=D1560000401020300000001100000000
AID_B=D1560000401020300000002100000000
AID_ID=D1560000401020400000001100000000
HOLDER="s:示范 u:20140301 s:张三 $DAYS u:1 u:2 u:1 s:110101199001011234"

for maker in 3 4; do
    "$BIN/cardbench" new cpu$maker c$maker >/dev/null || exit 1
    step "maker $maker card issued (mode 0), loaded, debited and read" "
create $PROGID
bench insert contactless c$maker
choose $maker
call norix_dist_ucard s:$AID_A s:12345 u:3 u:$ENTERPRISE s:示范 u:2014030$maker s:张三 $DAYS u:1 u:2 u:1 s:110101199001011234
expect-like $maker,86000202014030$maker[0-9],[0-9]+
answer OK
call norix_recharge u:$maker s:$AID_A s: u:2014030$maker u:700 u:1 u:$ENTERPRISE
expect s:700,1
answer OK
call norix_deduction u:$maker s:$AID_A s: u:2014030$maker u:200 u:2 u:$ENTERPRISE
expect-like 500,0,[0-9]+,[0-9]+,[0-9]+
call norix_get_balance u:$maker s:$AID_A s: u:$ENTERPRISE
expect i:500"
done

"$BIN/cardbench" new cpub cb >/dev/null || exit 1
step "a card of the wallet directory with transport key B issued and loaded" "
create $PROGID
bench insert contactless cb
choose 1
call norix_dist_ucard s:$AID_B s:12345 u:3 u:$ENTERPRISE $HOLDER
expect-like 1,8600020201403016,[0-9]+
answer OK
call norix_recharge u:1 s:$AID_B s: u:20140301 u:900 u:1 u:$ENTERPRISE
expect s:900,1"

# A chosen record behind the card's own: serial 7, 100.00 yuan, a purchase (06), terminal
# 01020304, at the last second of a leap day.
"$BIN/cardbench" set cb record 2 0007000000000027100600000102030420240229235959 || exit 1
step "the trade list shows a chosen record of the record file as the card holds it" "
create $PROGID
call norix_get_trade_list u:1 s:$AID_B s: u:20140301 u:$ENTERPRISE
expect-like 0,900,02,1,[-0-9]{10}.[0-9:]{8}..7,10000,06,16909060,2024-02-29.23:59:59..[*]{3}.."

"$BIN/cardbench" new cpuid ci >/dev/null || exit 1
step "the ID-only directory refuses a wallet application before any card, then takes an ID one" "
create $PROGID
bench insert contactless ci
call norix_dist_ucard s:$AID_ID s:12345 u:3 u:$ENTERPRISE $HOLDER
expect s:
expect-box 根据规范，应用目录只能装载ID应用，无法装载钱包应用，发卡失败！
choose 1
call norix_dist_ucard s:$AID_ID s:12345 u:1 u:$ENTERPRISE $HOLDER
expect-like 1,8600020201403016,[0-9]+"

"$BIN/cardbench" new cpuv2 cv >/dev/null || exit 1
step "a faulty version-2 card is refused at issue" "
create $PROGID
bench insert contactless cv
choose 1
call norix_dist_ucard s:$AID_A s:12345 u:3 u:$ENTERPRISE $HOLDER
expect s:
expect-box \"[该CPU卡版本有问题，请联系卡制造商联系处理!]处理出错,错误码:90 00\""

"$BIN/cardbench" new cpunoapp cn >/dev/null || exit 1
step "a CPU card without the platform's application is detected as another card" "
create $PROGID
bench insert contactless cn
call norix_detect_connectless_smartcard i:1
expect-like 2,[0-9]+"

# Mifare cards changed as a card programmer would: a detail sector under keys of another system,
# and the wallet block refusing writes.
M1DEF=12345,6789,0ABCDEF
m1_issue() {
    "$BIN/cardbench" new m1 "$1" >/dev/null || exit 1
    step "M1 card $1 issued and loaded twice (mode 0)" "
create $PROGID
bench insert contact keycard-3
bench insert contactless $1
choose 0
call norix_dist_ucard s:$AID_A s:$M1DEF u:3 u:$ENTERPRISE $HOLDER
expect-like 0,[0-9a-f]{16},[0-9]+
answer OK
call norix_recharge u:0 s: s:$M1DEF u:20140301 u:1200 u:1 u:$ENTERPRISE
expect-like 1200,[0-9]+
answer OK
call norix_recharge u:0 s: s:$M1DEF u:20140301 u:500 u:2 u:$ENTERPRISE
expect-like 1700,[0-9]+"
}
m1_issue mf
"$BIN/cardbench" set mf sector 4 foreign || exit 1
step "a detail sector under a foreign key: the trade list breaks off with ***" "
create $PROGID
call norix_get_trade_list u:0 s: s:$M1DEF u:20140301 u:$ENTERPRISE
expect-like 1,1200,88,1,.{19},[0-9A-F]{2}..2,500,88,2,.{19},[0-9A-F]{2}..0,0,00,0,.{19},[0-9A-F]{2}..[*]{3}.."

m1_issue mr
"$BIN/cardbench" set mr block 9 readonly || exit 1
step "the wallet block refuses the write: the recharge fails and the balance stays" "
create $PROGID
answer OK
call norix_recharge u:0 s: s:$M1DEF u:20140301 u:300 u:3 u:$ENTERPRISE
expect s:
call norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
expect i:1700"

# One command by hand: the root card's application selected by name, then a command it refuses.
echo
echo "=== cardbench apdu"
STEPS+=("cardbench apdu: a command and its reply, a bad command text is wrong usage; a bad folder names its setting")
RESULTS+=(passed)
"$BIN/cardbench" insert contact keycard-1 >/dev/null || exit 1
reply=$("$BIN/cardbench" apdu contact 00A4000002DF02)
echo "00A4000002DF02 -> $reply"
[ "$reply" = 9000 ] || { echo "FAILED: SELECT DF02 of the root card answered $reply"; RESULTS[-1]=FAILED; }
reply=$("$BIN/cardbench" apdu contact 00A40000021234)
echo "00A40000021234 -> $reply"
[ "$reply" = 6A82 ] || { echo "FAILED: SELECT of a missing file answered $reply"; RESULTS[-1]=FAILED; }
"$BIN/cardbench" apdu contact 00A4XY 2>/dev/null
rc=$?
[ $rc = 2 ] || { echo "FAILED: a command that is no hexadecimal exited $rc"; RESULTS[-1]=FAILED; }
# A bench folder that cannot be made is a failure that names the settings choosing it.
: >"$WORK/plain"
out=$("$BIN/cardbench" --bench "$WORK/plain/bench" list 2>&1)
rc=$?
[ $rc = 1 ] && grep -q -- "--bench or NORIX_SIM_BENCH" <<<"$out" ||
    { echo "FAILED: a bench folder under a plain file: exit $rc, $out"; RESULTS[-1]=FAILED; }

# What the issues wrote, decoded: the user mother card's kind and enterprise, the user card's
# number, validity and holder, a blank card's sector map.
echo
echo "=== cardbench show"
STEPS+=("cardbench show: key card, user card and Mifare card decoded")
RESULTS+=(passed)
shows() {
    local card=$1 text=$2 out
    out=$("$BIN/cardbench" show "$card")
    grep -qF -- "$text" <<<"$out" || { echo "FAILED: cardbench show $card does not say: $text"; echo "$out"; RESULTS[-1]=FAILED; }
}
shows keycard-3 "key card: enterprise user mother card (用户母卡), enterprise $ENTERPRISE, application id $((APP_ID + 1))"
shows cb "application ID and wallet, card number 8600020201403016, valid 20200101 to 20991231"
shows cb 'holder "张三", certificate 1 "110101199001011234"'
shows ci "application ID, card number 8600020201403016"
shows cv "no platform application yet"
shows m1-1 "sector map: 0:transport 1:transport"

summary
