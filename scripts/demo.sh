#!/bin/bash
# The main job on the simulated readers: registers the control norixctl into a private registry,
# starts the simulated HSM interface server on loopback, and runs through comhost, on a fresh card
# bench, the platform's work (key cards, PSAM, user cards and their services), printing each call and its result and a
# summary at the end. Each step is one comhost run (a new process: the cards it leaves on the
# bench are the ones the next step finds). Fails when any step does.
#
#   scripts/demo.sh BIN_DIR [WORK_DIR]
#
# BIN_DIR holds comhost, norixctl.ocx, norix_hsm_sim and cardbench; WORK_DIR (default: a new
# temporary folder, removed at the end of a run that passed, kept and named after a failure)
# receives the registry, the bench and the logs.
set -u

BIN=$(cd "${1:?usage: scripts/demo.sh BIN_DIR [WORK_DIR]}" && pwd) || exit 2
WORK=${2:-}
# shellcheck source=bench_session.sh
. "$(dirname "$0")/bench_session.sh"

APP_ID=20130907
ENTERPRISE=300
DAYS="u:20200101 u:20991231"

key_tree_steps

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

# --- user cards ---------------------------------------------------------------------------------
CPU_AID=D1560000401020300000001100000000
M1DEF=12345
USER=20130907

step "CPU user card issued (vendor 1 chosen in the dialog, security mode 0)" "
create $PROGID
call norix_set_security_model u:0
bench insert contact keycard-3
bench insert contactless cpu-1
choose 1
call norix_dist_ucard s:$CPU_AID s:$M1DEF u:3 u:$ENTERPRISE s:示范 u:$USER s:张三 $DAYS u:1 u:2 u:1 s:110101199001011234
expect-like 1,8600020${USER}[0-9],[0-9]+"

step "detection of the CPU user card" "
create $PROGID
call norix_detect_connectless_smartcard i:1
expect-like 1,[0-9]+
call norix_detect_all_smartcard
expect-like 4,1,[0-9]+,0,0"

step "CPU balance, recharge and deduction (security mode 0)" "
create $PROGID
call norix_get_balance u:1 s:$CPU_AID s: u:$ENTERPRISE
expect i:0
answer OK
call norix_recharge u:1 s:$CPU_AID s: u:$USER u:1200 u:1 u:$ENTERPRISE
expect s:1200,1
answer OK
call norix_recharge u:1 s:$CPU_AID s: u:$USER u:500 u:2 u:$ENTERPRISE
expect s:1700,2
answer OK
call norix_deduction u:1 s:$CPU_AID s: u:$USER u:200 u:3 u:$ENTERPRISE
expect-like 1500,[0-9]+,[0-9]+,[0-9]+,[0-9]+
call norix_get_balance u:1 s:$CPU_AID s: u:$ENTERPRISE
expect i:1500"

step "CPU trade list, personal data, expiry and limit password (security mode 0)" "
create $PROGID
call norix_get_trade_list u:1 s:$CPU_AID s: u:$USER u:$ENTERPRISE
expect-like 0,200,06,3,.{19}..1,500,02,2,.{19}..0,1200,02,1,.{19}..[*]{3}..
call norix_set_user_private_info u:1 s:$CPU_AID s: u:$USER u:1 u:2 s:李四 s:110101199001015678 u:1 s:示范 u:$ENTERPRISE
expect-like [1-9][0-9]*
call norix_set_expiry_date u:1 s:$CPU_AID s: u:$USER u:$ENTERPRISE u:20301231
expect-like [1-9][0-9]*
call norix_set_limit_passwd u:1 s:$CPU_AID s: s:123456 u:1 u:$USER u:$ENTERPRISE
expect-like [1-9][0-9]*"

step "CPU recharge, deduction and personal data (security mode 2)" "
create $PROGID
call norix_set_security_model u:2
answer OK
call norix_recharge u:1 s:$CPU_AID s: u:$USER u:300 u:4 u:$ENTERPRISE
expect s:1800,3
answer OK
call norix_deduction u:1 s:$CPU_AID s: u:$USER u:100 u:5 u:$ENTERPRISE
expect-like 1700,[0-9]+,[0-9]+,[0-9]+,[0-9]+
call norix_get_balance u:1 s:$CPU_AID s: u:$ENTERPRISE
expect i:1700
call norix_set_user_private_info u:1 s:$CPU_AID s: u:$USER u:1 u:2 s:王五 s:110101199001019999 u:1 s:示范 u:$ENTERPRISE
expect-like [1-9][0-9]*
call norix_set_security_model u:0"

step "CPU recharge and deduction with the PSAM (security mode 1)" "
create $PROGID
bench insert sam psam-1
call norix_set_security_model u:1
answer OK
call norix_recharge u:1 s:$CPU_AID s: u:$USER u:100 u:6 u:$ENTERPRISE
expect s:1800,4
answer OK
call norix_deduction u:1 s:$CPU_AID s: u:$USER u:300 u:7 u:$ENTERPRISE
expect-like 1500,[0-9]+,[0-9]+,[0-9]+,[0-9]+
call norix_get_balance u:1 s:$CPU_AID s: u:$ENTERPRISE
expect i:1500
call norix_set_security_model u:0"

maker_card_steps

M1DEF_LONG=12345,6789,0ABCDEF

step "M1 user card issued (index 0 in the dialog, security mode 0) and detected" "
create $PROGID
bench insert contact keycard-3
bench insert contactless m1-1
choose 0
call norix_dist_ucard s:$CPU_AID s:$M1DEF_LONG u:3 u:$ENTERPRISE s:示范 u:$USER s:张三 $DAYS u:1 u:2 u:1 s:110101199001011234
expect-like 0,[0-9a-f]{16},[1-9][0-9]*
call norix_detect_connectless_smartcard i:1
expect-like 2,[1-9][0-9]*
call norix_detect_all_smartcard
expect-like 4,2,[1-9][0-9]*,0,0"

step "M1 balance, recharge, deduction, trade list, personal data and small wallets (security mode 0)" "
create $PROGID
call norix_get_balance u:0 s: s:$M1DEF_LONG u:$ENTERPRISE
expect i:0
answer OK
call norix_recharge u:0 s: s:$M1DEF_LONG u:$USER u:1200 u:1 u:$ENTERPRISE
expect-like 1200,[0-9]+
answer OK
call norix_recharge u:0 s: s:$M1DEF_LONG u:$USER u:500 u:2 u:$ENTERPRISE
expect-like 1700,[0-9]+
answer OK
call norix_deduction u:0 s: s:$M1DEF_LONG u:$USER u:200 u:3 u:$ENTERPRISE
expect-like 1500,[0-9]+,0,0,0
call norix_get_trade_list u:0 s: s:$M1DEF_LONG u:$USER u:$ENTERPRISE
expect-like 1,1200,88,1,.{19},[0-9A-F]{2}..2,500,88,2,.{19},[0-9A-F]{2}..3,200,89,3,.{19},[0-9A-F]{2}..(0,0,00,0,.{19},[0-9A-F]{2}..){6}
call norix_set_user_private_info u:0 s: s:$M1DEF_LONG u:$USER u:1 u:2 s:李四 s:110101199001015678 u:1 s:Q u:$ENTERPRISE
expect-like [1-9][0-9]*
answer OK
call norix_set_small_wallet u:0 s: s:67 u:0 u:$ENTERPRISE
expect-like [1-9][0-9]*"

step "M1 recharge and deduction with the HSM (security mode 2), balance with the PSAM (mode 1)" "
create $PROGID
call norix_set_security_model u:2
answer OK
call norix_recharge u:0 s: s:$M1DEF_LONG u:$USER u:100 u:4 u:$ENTERPRISE
expect-like 1600,[0-9]+
answer OK
call norix_deduction u:0 s: s:$M1DEF_LONG u:$USER u:100 u:5 u:$ENTERPRISE
expect-like 1500,[0-9]+,0,0,0
bench insert sam psam-1
call norix_set_security_model u:1
call norix_get_balance u:0 s: s:$M1DEF_LONG u:$ENTERPRISE
expect i:1500
call norix_set_security_model u:0"

step "user-card wash: the M1 card back to the transport state (security mode 0)" "
create $PROGID
bench insert contact keycard-3
answer OK
call norix_format_usercard u:0 s: s:$M1DEF_LONG u:0 u:$ENTERPRISE
expect-like [1-9][0-9]*
bench insert contact psam-1"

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
