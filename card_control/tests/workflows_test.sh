#!/bin/bash
# The user-card workflows of the control through comhost on a fresh simulated card bench, each
# step a new comhost process: what the host gets for the issue's refusals, the CPU user card's
# issue, purse and data in the three security modes, the cards of makers 5 and 6, cards pulled in
# the middle of a recharge or deduction, the amount and balance limits, silent mode,
# detection, and the refusals of the M1-only and CPU-only services.
#
#   card_control/tests/workflows_test.sh BIN_DIR
set -u

BIN=$(cd "${1:?usage: workflows_test.sh BIN_DIR}" && pwd) || exit 2
WORK=
KEEP_GOING=1
# shellcheck source=../../scripts/bench_session.sh
. "$(dirname "$0")/../../scripts/bench_session.sh"

APP_ID=20130907
ENTERPRISE=300
DAYS="u:20200101 u:20991231"
AID=D1560000401020300000001100000000
ID_ONLY_AID=D1560000401020400000001100000000
USER=20130907
ISSUE_TAIL="u:$ENTERPRISE s:示范 u:$USER s:张三 $DAYS u:1 u:2 u:1 s:110101199001011234"

# The last step showed no message box at all.
no_box() {
    if grep -q '^\[message\]' "$LAST_ERR"; then
        echo "FAILED: a message box was shown"
        RESULTS[-1]=FAILED
    fi
}

key_tree_steps

step "issue refusals: bad AID or sector texts, before any dialog or card" "
create $PROGID
call norix_dist_ucard s:$AID,$AID s:12345 u:1 $ISSUE_TAIL
expect s:
expect-box 应用目录参数错误，发卡失败！
call norix_dist_ucard s: s:12345 u:1 $ISSUE_TAIL
expect s:
expect-box 应用目录参数错误，发卡失败！
call norix_dist_ucard s:$AID s: u:1 $ISSUE_TAIL
expect s:
expect-box 应用目录参数错误，发卡失败！
call norix_dist_ucard s:$AID s:1,2,3,4 u:1 $ISSUE_TAIL
expect s:
expect-box 应用目录参数错误，发卡失败！
call norix_dist_ucard s:d1560000401020300000001100000000 s:12345 u:1 $ISSUE_TAIL
expect s:
expect-box 根据规范，所设置的目录AID暂不支持，发卡失败！
call norix_dist_ucard s:$ID_ONLY_AID s:12345 u:2 $ISSUE_TAIL
expect s:
expect-box 根据规范，应用目录只能装载ID应用，无法装载钱包应用，发卡失败！"

# No card on the contactless side: the key card's kind, then its application and enterprise ids.
step "detection of the user mother card in the contact reader" "
create $PROGID
call norix_detect_all_smartcard
expect s:2,0,0,$((APP_ID + 1)),$ENTERPRISE"

"$BIN/cardbench" insert contactless cpu-1 >/dev/null || exit 1
cp "$NORIX_SIM_BENCH/cards/cpu-1" "$WORK/cpu-1.before"
step "issue refused in security mode 1 and when silent; Cancel in the vendor dialog touches no card" "
create $PROGID
call norix_set_security_model u:1
call norix_dist_ucard s:$AID s:12345 u:3 $ISSUE_TAIL
expect s:
expect-box 不能用PSAM卡发用户卡!
call norix_set_security_model u:0
call norix_set_silent i:1
call norix_dist_ucard s:$AID s:12345 u:3 $ISSUE_TAIL
expect s:
expect-box 所有涉及发卡、洗卡的功能模块，必须将显示提示信息设置为可见!
call norix_set_silent i:0
choose cancel
call norix_dist_ucard s:$AID s:12345 u:3 $ISSUE_TAIL
expect s:"
# The card is still blank: its image is the same as before.
if ! cmp -s "$WORK/cpu-1.before" "$NORIX_SIM_BENCH/cards/cpu-1"; then
    echo "FAILED: the card was changed"
    RESULTS[-1]=FAILED
fi

# The directory text ends in a comma: its one field is the directory, as the check found it.
step "CPU user card issue (vendor 1, mode 0): vendor, card number of the application id, UID" "
create $PROGID
choose 1
call norix_dist_ucard s:$AID, s:12345 u:3 $ISSUE_TAIL
expect-like 1,8600020201309072,[1-9][0-9]*"

step "a second issue of another application onto the card is refused" "
create $PROGID
choose 1
call norix_dist_ucard s:$AID s:12345 u:3 u:$ENTERPRISE s:示范 u:$((USER + 1)) s:张三 $DAYS u:1 u:2 u:1 s:110101199001011234
expect s:"

step "detection: BlockTime 0 makes no attempt; the CPU card with the platform application" "
create $PROGID
call norix_detect_connectless_smartcard i:0
expect s:
call norix_detect_connectless_smartcard i:2
expect-like 1,[1-9][0-9]*
call norix_detect_all_smartcard
expect-like 4,1,[1-9][0-9]*,0,0"

step "recharge 1200 then 500 gives 1700 and the card's new serial (mode 0)" "
create $PROGID
answer OK
call norix_recharge u:1 s:$AID s: u:$USER u:1200 u:1 u:$ENTERPRISE
expect s:1200,1
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待充值的用户卡放在非接触卡界面上....
answer OK
call norix_recharge u:1 s:$AID s: u:$USER u:500 u:2 u:$ENTERPRISE
expect s:1700,2
call norix_get_balance u:1 s:$AID s: u:$ENTERPRISE
expect i:1700"

# 2^31 and more are negative amounts: refused at once, like 0, without a prompt or a card.
step "amounts of 0 or less are refused before anything is shown or sent" "
create $PROGID
call norix_recharge u:1 s:$AID s: u:$USER u:0 u:3 u:$ENTERPRISE
expect s:
call norix_recharge u:1 s:$AID s: u:$USER u:2147483648 u:3 u:$ENTERPRISE
expect s:
call norix_recharge u:1 s:$AID s: u:$USER u:4294967295 u:3 u:$ENTERPRISE
expect s:
call norix_deduction u:1 s:$AID s: u:$USER u:0 u:3 u:$ENTERPRISE
expect s:
call norix_deduction u:1 s:$AID s: u:$USER u:2147483648 u:3 u:$ENTERPRISE
expect s:
call norix_deduction u:1 s:$AID s: u:$USER u:4294967295 u:3 u:$ENTERPRISE
expect s:"
no_box

step "a sum past the largest balance is refused before the card" "
create $PROGID
answer OK
call norix_recharge u:1 s:$AID s: u:$USER u:2147483647 u:3 u:$ENTERPRISE
expect s:
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待充值的用户卡放在非接触卡界面上....
expect-box 充值后余额将超出系统所能表示的范围，未充值!
call norix_get_balance u:1 s:$AID s: u:$ENTERPRISE
expect i:1700"

step "deduction: five fields; more than the balance is refused by the card (mode 0)" "
create $PROGID
answer OK
call norix_deduction u:1 s:$AID s: u:$USER u:200 u:4 u:$ENTERPRISE
expect-like 1500,[0-9]+,[1-9][0-9]*,[0-9]+,[0-9]+
answer OK
call norix_deduction u:1 s:$AID s: u:$USER u:999999 u:5 u:$ENTERPRISE
expect s:
call norix_get_balance u:1 s:$AID s: u:$ENTERPRISE
expect i:1500"

step "silent: recharge and deduction without their prompt" "
create $PROGID
call norix_set_silent i:1
call norix_recharge u:1 s:$AID s: u:$USER u:100 u:6 u:$ENTERPRISE
expect s:1600,3
call norix_deduction u:1 s:$AID s: u:$USER u:100 u:7 u:$ENTERPRISE
expect-like 1500,[0-9]+,[0-9]+,[0-9]+,[0-9]+
call norix_set_silent i:0"
no_box

# The list: newest first, serial, amount, type (02 load, 06 purchase), terminal (the operation id),
# time; "***" where the records end before the tenth.
step "trade list, personal data, expiry and limit password of the CPU card (mode 0)" "
create $PROGID
call norix_get_trade_list u:1 s:$AID s: u:$USER u:$ENTERPRISE
expect-like 1,100,06,7,[-0-9]{10}.[0-9:]{8}..2,100,02,6,[-0-9]{10}.[0-9:]{8}..0,200,06,4,[-0-9]{10}.[0-9:]{8}..1,500,02,2,[-0-9]{10}.[0-9:]{8}..0,1200,02,1,[-0-9]{10}.[0-9:]{8}..[*]{3}..
call norix_set_user_private_info u:1 s:$AID s: u:$USER u:1 u:2 s:李四 s:110101199001015678 u:1 s:示范 u:$ENTERPRISE
expect-like [1-9][0-9]*
call norix_set_expiry_date u:1 s:$AID s: u:$USER u:$ENTERPRISE u:20301231
expect-like [1-9][0-9]*
call norix_set_limit_passwd u:1 s:$AID s: s:123456 u:1 u:$USER u:$ENTERPRISE
expect-like [1-9][0-9]*"

step "expiry: an M1 card in every mode, and mode 2, are refused with their message" "
create $PROGID
call norix_set_expiry_date u:0 s:$AID s: u:$USER u:$ENTERPRISE u:20301231
expect u:0
expect-box M1白卡设置有效期无效，若该学生/员工已离开单位，对于白卡则请回收并进行注销和洗卡操作！
call norix_set_security_model u:2
call norix_set_expiry_date u:0 s:$AID s: u:$USER u:$ENTERPRISE u:20301231
expect u:0
expect-box M1白卡设置有效期无效，若该学生/员工已离开单位，对于白卡则请回收并进行注销和洗卡操作！
call norix_set_expiry_date u:1 s:$AID s: u:$USER u:$ENTERPRISE u:20301231
expect u:0
expect-box 该接口目前不支持加密机模式
call norix_get_trade_list u:1 s:$AID s: u:$USER u:$ENTERPRISE
expect null
expect-box 需要使用用户母卡作为安全模块查询用户交易流水清单!
call norix_set_security_model u:0"

step "mode 2: recharge, deduction, balance and personal data with the HSM" "
create $PROGID
call norix_set_security_model u:2
answer OK
call norix_recharge u:1 s:$AID s: u:$USER u:300 u:8 u:$ENTERPRISE
expect s:1800,4
expect-box 请将待充值的用户卡放在非接触卡界面上....
answer OK
call norix_deduction u:1 s:$AID s: u:$USER u:100 u:9 u:$ENTERPRISE
expect-like 1700,[0-9]+,[0-9]+,[0-9]+,[0-9]+
expect-box 请将待冲正的用户卡放在非接触卡界面上....
call norix_get_balance u:1 s:$AID s: u:$ENTERPRISE
expect i:1700
call norix_set_user_private_info u:1 s:$AID s: u:$USER u:1 u:2 s:王五 s:110101199001019999 u:1 s:示范 u:$ENTERPRISE
expect-like [1-9][0-9]*
call norix_set_security_model u:0"

step "PSAM for mode 1 (issued from the HSM, then in the SAM reader)" "
create $PROGID
call norix_set_security_model u:2
bench insert contact psam-1
answer OK
call norix_dist_kcard u:3 u:7 s: u:0 u:$ENTERPRISE s: s: u:12345678 $DAYS u:$APP_ID
expect s:0,$APP_ID,4294967295,1
bench insert sam psam-1
bench insert contact keycard-3
call norix_set_security_model u:0"

step "mode 1: recharge and deduction through the PSAM; the CPU balance ignores the mode" "
create $PROGID
call norix_set_security_model u:1
answer OK
call norix_recharge u:1 s:$AID s: u:$USER u:100 u:10 u:$ENTERPRISE
expect s:1800,5
answer OK
call norix_deduction u:1 s:$AID s: u:$USER u:300 u:11 u:$ENTERPRISE
expect-like 1500,[0-9]+,[0-9]+,[0-9]+,[0-9]+
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待充值的用户卡放在非接触卡界面上....
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待冲正的用户卡放在非接触卡界面上....
call norix_get_balance u:1 s:$AID s: u:$ENTERPRISE
expect i:1500
call norix_set_user_private_info u:1 s:$AID s: u:$USER u:1 u:2 s:王五 s:1 u:1 s:示范 u:$ENTERPRISE
expect u:0
expect-box 不能用PSAM卡作为安全模块设置用户个性化信息!
call norix_set_security_model u:0"

# One `comhost call` process, the way a host that runs a process per call calls (in security mode
# 0, the mode a process starts in; message boxes answered OK); its printed result must match
# PATTERN whole.
call_step() {
    local name=$1 pattern=$2 out
    shift 2
    echo
    echo "=== $name"
    STEPS+=("$name")
    LAST_ERR=$WORK/step-${#STEPS[@]}.err
    out=$("$BIN/comhost" --messages script --answer OK call "$PROGID" "$@" 2>"$LAST_ERR")
    cat "$LAST_ERR" >&2
    echo "$* -> $out"
    if [[ $out =~ ^($pattern)$ ]]; then
        RESULTS+=(passed)
    else
        echo "FAILED: expected a result like $pattern"
        RESULTS+=(FAILED)
    fi
}

unknown_box() {
    if ! grep -q "^\[message\] norixctl: $1" "$LAST_ERR"; then
        echo "FAILED: no box saying \"$1\""
        RESULTS[-1]=FAILED
    fi
}

# A card that leaves the field after it carried out CREDIT FOR LOAD (the 8th command of the
# recharge on the contactless reader) or DEBIT FOR PURCHASE (the 5th of the deduction): the host
# gets "" and a box that says the outcome is unknown; the retry, by a new `comhost call` process,
# settles from the card's counters and never loads or debits twice.
NORIX_SIM_BENCH_KNOBS=contactless:pullCardAfter=8 step "recharge: card pulled after CREDIT FOR LOAD" "
create $PROGID
answer OK
call norix_recharge u:1 s:$AID s: u:$USER u:500 u:20 u:$ENTERPRISE
expect s:"
unknown_box 充值结果未知

call_step "recharge retried by a new comhost call: done once" "2000,[0-9]+" \
    norix_recharge u:1 s:$AID s: u:$USER u:500 u:20 u:$ENTERPRISE
call_step "balance by a new comhost call" 2000 norix_get_balance u:1 s:$AID s: u:$ENTERPRISE

NORIX_SIM_BENCH_KNOBS=contactless:pullCardAfter=5 step "deduction: card pulled after DEBIT FOR PURCHASE" "
create $PROGID
answer OK
call norix_deduction u:1 s:$AID s: u:$USER u:300 u:21 u:$ENTERPRISE
expect s:"
unknown_box 扣款结果未知

call_step "deduction retried by a new comhost call: debited once" "1700,[0-9]+,[0-9]+,[0-9]+,[0-9]+" \
    norix_deduction u:1 s:$AID s: u:$USER u:300 u:21 u:$ENTERPRISE
call_step "balance by a new comhost call" 1700 norix_get_balance u:1 s:$AID s: u:$ENTERPRISE

# The PSAM leaves the field while it confirms (its 4th command) a deduction the card has carried
# out: the host gets the deduction's result (the purse was debited), with a box that says so,
# never a plain failure.
NORIX_SIM_BENCH_KNOBS=sam:pullCardAt=4 step "mode 1: PSAM confirmation failed after the card debited its purse" "
create $PROGID
call norix_set_security_model u:1
answer OK
call norix_deduction u:1 s:$AID s: u:$USER u:100 u:22 u:$ENTERPRISE
expect-like 1600,[0-9]+,[0-9]+,[0-9]+,[0-9]+
call norix_set_security_model u:0"
unknown_box 用户卡已扣款，但PSAM卡确认失败

step "wash and small wallets of a CPU card are refused; an M1 wallet in mode 1 is refused" "
create $PROGID
answer OK
call norix_format_usercard u:1 s: s:12345 u:0 u:$ENTERPRISE
expect u:0
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待洗的M1用户卡放在非接触卡界面上....
expect-box 系统不支持对CPU卡洗卡
answer OK
call norix_set_small_wallet u:1 s: s:12 u:0 u:$ENTERPRISE
expect u:0
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待激活的M1用户卡放在非接触卡界面上....
expect-box 系统不支持对CPU卡激活
call norix_set_security_model u:1
answer OK
call norix_recharge u:0 s: s:12345 u:$USER u:100 u:12 u:$ENTERPRISE
expect s:
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待充值的用户卡放在非接触卡界面上....
expect-box PSAM卡不能作为M1用户卡充值、冲正的安全模块，请使用用户母卡或加密机!
call norix_set_security_model u:0"

maker_card_steps

# --- M1 user cards ---------------------------------------------------------------------------
# Work sectors 1 to 5, sectors 6 to 9 protected (small wallets go there), the rest reserved.
M1DEF=12345,6789,0ABCDEF
"$BIN/cardbench" new m1 m1-2 >/dev/null || exit 1
"$BIN/cardbench" insert contactless m1-1 >/dev/null || exit 1

step "M1 issue in mode 0: index 0, the UID twice, the UID; detection of the M1 card" "
create $PROGID
choose 0
call norix_dist_ucard s:$AID s:$M1DEF u:3 $ISSUE_TAIL
expect-like 0,[0-9a-f]{16},[1-9][0-9]*
call norix_detect_connectless_smartcard i:1
expect-like 2,[1-9][0-9]*
call norix_detect_all_smartcard
expect-like 4,2,[1-9][0-9]*,0,0"

step "M1 balance, recharge and deduction in mode 0; a deduction past the balance is refused" "
create $PROGID
call norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
expect i:0
answer OK
call norix_recharge u:0 s: s:$M1DEF u:$USER u:1200 u:1 u:$ENTERPRISE
expect-like 1200,[0-9]+
answer OK
call norix_recharge u:0 s: s:$M1DEF u:$USER u:500 u:2 u:$ENTERPRISE
expect-like 1700,[0-9]+
answer OK
call norix_deduction u:0 s: s:$M1DEF u:$USER u:200 u:3 u:$ENTERPRISE
expect-like 1500,[0-9]+,0,0,0
answer OK
call norix_deduction u:0 s: s:$M1DEF u:$USER u:1501 u:4 u:$ENTERPRISE
expect s:
call norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
expect i:1500"

step "M1 trade list, personal data and small wallets in mode 0" "
create $PROGID
call norix_get_trade_list u:0 s: s:$M1DEF u:$USER u:$ENTERPRISE
expect-like 1,1200,88,1,.{19},[0-9A-F]{2}..2,500,88,2,.{19},[0-9A-F]{2}..3,200,89,3,.{19},[0-9A-F]{2}..(0,0,00,0,.{19},[0-9A-F]{2}..){6}
call norix_set_user_private_info u:0 s: s:$M1DEF u:$USER u:1 u:2 s:李四 s:110101199001015678 u:1 s:Q u:$ENTERPRISE
expect-like [1-9][0-9]*
answer OK
call norix_set_small_wallet u:0 s: s:123 u:0 u:$ENTERPRISE
expect u:0
answer OK
call norix_set_small_wallet u:0 s: s:67 u:0 u:$ENTERPRISE
expect-like [1-9][0-9]*
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待激活的M1用户卡放在非接触卡界面上....
expect-box M1扇区定义错误,只支持2个扇区!
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待激活的M1用户卡放在非接触卡界面上....
expect-box 激活成功!"

step "M1 with the HSM (mode 2): balance, recharge, deduction of the card issued in mode 0" "
create $PROGID
call norix_set_security_model u:2
call norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
expect i:1500
answer OK
call norix_recharge u:0 s: s:$M1DEF u:$USER u:100 u:5 u:$ENTERPRISE
expect-like 1600,[0-9]+
answer OK
call norix_deduction u:0 s: s:$M1DEF u:$USER u:100 u:6 u:$ENTERPRISE
expect-like 1500,[0-9]+,0,0,0
call norix_set_security_model u:0"

step "M1 balance with the PSAM's wallet key (mode 1)" "
create $PROGID
call norix_set_security_model u:1
call norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
expect i:1500
call norix_set_security_model u:0"

# An M1 card pulled right after it wrote its wallet block (the first block a recharge or deduction
# writes): the host gets "" and the box that says the outcome is unknown; the same transaction
# again, from a new `comhost call` process or from the same process once the card is back, is
# reported done with the balance it made and is not carried out a second time. A retry while the
# card is away tells that the earlier transaction is still in doubt.
#   method           amount  mode  balance after  retry from
M1_PULLS=(
    "norix_recharge  100     0     1600           call"
    "norix_recharge  100     2     1700           same"
    "norix_deduction 200     0     1500           call"
    "norix_deduction 200     2     1300           same"
)
operation=40
for row in "${M1_PULLS[@]}"; do
    read -r method amount mode after retry <<<"$row"
    operation=$((operation + 1))
    case $method in
    norix_recharge) what=充值 fields=",[0-9]+" ;;
    *) what=冲正 fields=",[0-9]+,0,0,0" ;;
    esac
    args="u:0 s: s:$M1DEF u:$USER u:$amount u:$operation u:$ENTERPRISE"
    pull="create $PROGID
call norix_set_security_model u:$mode
answer OK
call $method $args
expect s:"
    if [ "$retry" = same ]; then
        # Taken away (a detection finds nothing) and put back: the card as it was left.
        NORIX_SIM_BENCH_KNOBS=contactless:pullCardAfterWrite=1 step \
            "M1 $method in mode $mode: card pulled after the wallet write, retried in the same process" "$pull
bench remove contactless
call norix_detect_connectless_smartcard i:1
expect s:
bench insert contactless m1-1
answer OK
call $method $args
expect-like $after$fields
call norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
expect i:$after
call norix_set_security_model u:0"
        unknown_box "${what}写卡时卡片离开，无法确定余额是否已修改！"
    else
        NORIX_SIM_BENCH_KNOBS=contactless:pullCardAfterWrite=1 step \
            "M1 $method in mode $mode: card pulled after the wallet write" "$pull"
        unknown_box "${what}写卡时卡片离开，无法确定余额是否已修改！"
        # A retry while the card is away says, after its own message, that the earlier one is
        # still in doubt.
        "$BIN/cardbench" remove contactless >/dev/null || exit 1
        # shellcheck disable=SC2086
        call_step "M1 $method retried without the card: still in doubt" "$method -> \"\"" $method $args
        unknown_box "该卡上次未确认结果的$what(应用序列号$USER,金额${amount}分)仍未核对"
        "$BIN/cardbench" insert contactless m1-1 >/dev/null || exit 1
        # shellcheck disable=SC2086
        call_step "M1 $method retried by a new comhost call: done once" "$after$fields" $method $args
        call_step "M1 balance by a new comhost call" "$after" norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
    fi
done

# Pulled after it wrote the copy of its wallet block: the balance has changed, so the host gets the
# recharge's result (never a failure that invites a second load) and the box that says the
# recharge was left incomplete.
NORIX_SIM_BENCH_KNOBS=contactless:pullCardAfterWrite=2 step "M1 recharge: card pulled after the copy of the wallet block" "
create $PROGID
answer OK
call norix_recharge u:0 s: s:$M1DEF u:$USER u:100 u:50 u:$ENTERPRISE
expect-like 1400,[0-9]+"
unknown_box 充值写卡余额备份数据失败，由于该卡余额已修改，但充值步骤未完成！

step "M1 wash in mode 0 gives the UID; the washed card holds no wallet" "
create $PROGID
call norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
expect i:1400
answer OK
call norix_format_usercard u:0 s: s:$M1DEF u:0 u:$ENTERPRISE
expect-like [1-9][0-9]*
expect-box 请将NORIX平台企业用户母卡插入到发卡器上，并将待洗的M1用户卡放在非接触卡界面上....
call norix_get_balance u:0 s: s:$M1DEF u:$ENTERPRISE
expect-like -[0-9]+"

step "M1 issue and wash in mode 2 (HSM)" "
create $PROGID
bench insert contactless m1-2
call norix_set_security_model u:2
choose 0
call norix_dist_ucard s:$AID s:$M1DEF u:1 $ISSUE_TAIL
expect-like 0,[0-9a-f]{16},[1-9][0-9]*
answer OK
call norix_format_usercard u:0 s: s:$M1DEF u:0 u:$ENTERPRISE
expect-like [1-9][0-9]*
call norix_set_security_model u:0"

step "the daily log holds the recharge lines" "
create $PROGID"
if ! grep -rq 'norix_recharge 3\]because Credit amount is 0' "$NORIX_LOG_ROOT"; then
    echo "FAILED: no log line for the refused amount"
    RESULTS[-1]=FAILED
fi

"$BIN/cardbench" list
summary
