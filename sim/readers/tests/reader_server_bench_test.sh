#!/bin/bash
# One card world: the reader server serves the card bench (--bench) to a real pcscd, so that the
# PC/SC clients pcsc_scan and opensc-tool list the bench's readers and cards, the control issues a
# card through pcscd, and cardbench finds it issued in the card's file afterwards; a card swapped
# with cardbench while pcscd watches is the one the clients see next.
#
#   reader_server_bench_test.sh BIN_DIR      (run through in_private_pcscd_namespace.sh, as root)
set -u
BIN=$(cd "${1:?usage: reader_server_bench_test.sh BIN_DIR}" && pwd) || exit 2
SKIP=77
if [ "$(id -u)" != 0 ] || [ "${NORIX_PCSCD_MODE:-}" = "" ]; then
    echo "skipped: needs root and a pcscd of its own (run through in_private_pcscd_namespace.sh)"
    exit $SKIP
fi
if [ "$NORIX_PCSCD_MODE" = shared ] && pgrep -x pcscd >/dev/null; then
    echo "skipped: a pcscd of this machine is running and no private mount namespace can be made"
    exit $SKIP
fi
for tool in pcscd pcsc_scan opensc-tool; do
    command -v $tool >/dev/null || { echo "FAILED: $tool is missing (scripts/install-deps.sh installs it)"; exit 1; }
done

WORK=$(mktemp -d /tmp/norix-bench-server-XXXXXX) || exit 1
chmod 700 "$WORK"
SERVER= PCSCD= FEED=
cleanup() {
    [ -n "$PCSCD" ] && kill "$PCSCD" 2>/dev/null && wait "$PCSCD" 2>/dev/null
    [ -n "$FEED" ] && kill "$FEED" 2>/dev/null
    [ -n "$SERVER" ] && wait "$SERVER" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
FAILED=0
fail() { echo "FAILED: $*"; FAILED=1; }

export NORIX_REGISTRY=$WORK/registry.reg NORIX_LOG_ROOT=$WORK/log NORIX_ANSI_CODEPAGE=936
mkdir -p "$NORIX_LOG_ROOT"
BENCH=$WORK/bench
"$BIN/cardbench" --bench "$BENCH" list >/dev/null || exit 1

# The bench has its own readers: a family besides is wrong usage.
"$BIN/norix_reader_server" --conf "$WORK/conf" --bench "$BENCH" --family d5 </dev/null >"$WORK/usage" 2>&1
rc=$?
[ $rc = 2 ] && grep -q -- '--family' "$WORK/usage" || fail "--bench with --family exited $rc: $(cat "$WORK/usage")"

# The server reads its commands from a pipe that stays open until the end of the test.
mkfifo "$WORK/commands"
sleep 600 >"$WORK/commands" &
FEED=$!
"$BIN/norix_reader_server" --conf "$WORK/conf" --bench "$BENCH" <"$WORK/commands" >"$WORK/server.out" 2>&1 &
SERVER=$!
for _ in $(seq 100); do grep -q '^ready' "$WORK/server.out" && break; sleep 0.1; done
grep -q '^ready' "$WORK/server.out" || { cat "$WORK/server.out"; fail "the reader server did not start"; exit 1; }
pcscd --foreground -c "$WORK/conf" >"$WORK/pcscd.log" 2>&1 &
PCSCD=$!
for _ in $(seq 100); do [ "$(pcsc_scan -r 2>/dev/null | grep -c 'Reader')" -ge 9 ] && break; sleep 0.1; done

# The bench's nine readers, in its order, by the names of its readers file (pcscd adds its two
# numbers), and its key card in the first contact reader.
pcsc_scan -r >"$WORK/scan" 2>&1
echo "--- pcsc_scan -r"; cat "$WORK/scan"
i=0
while IFS='=' read -r reader card; do
    case $reader in '#'* | '') continue ;; esac
    listed="$i: $reader $(printf '%02X' $i) 00"
    grep -qxF "$listed" "$WORK/scan" || fail "pcsc_scan does not list \"$listed\""
    i=$((i + 1))
done <"$BENCH/readers"
for _ in $(seq 50); do opensc-tool -l 2>/dev/null | grep -q '^0 *Yes' && break; sleep 0.1; done
opensc-tool -l >"$WORK/list" 2>&1
echo "--- opensc-tool -l"; cat "$WORK/list"
grep -q '^0 *Yes .*W5181 Contact Reader' "$WORK/list" || fail "opensc-tool sees no card in the contact reader"
grep -q '^1 *No .*W5181 Contactless Reader' "$WORK/list" || fail "opensc-tool sees a card in the empty contactless reader"
atr=$(opensc-tool -r 0 -a 2>&1)
echo "--- opensc-tool -r 0 -a: $atr"
[ "$atr" = "3b:6c:00:02:4e:4f:52:49:58:2d:4b:43:00:01:00:01" ] || fail "the key card's ATR is $atr"

# A card put in with cardbench while pcscd watches: the clients see it.
"$BIN/cardbench" --bench "$BENCH" insert contactless m1-1 >/dev/null || exit 1
for _ in $(seq 50); do opensc-tool -l 2>/dev/null | grep -q '^1 *Yes' && break; sleep 0.1; done
opensc-tool -l 2>&1 | grep -q '^1 *Yes .*W5181 Contactless Reader' || fail "the card put in with cardbench is not seen"
"$BIN/cardbench" --bench "$BENCH" remove contactless >/dev/null || exit 1

# The control through pcscd issues the root card; the card's file holds it afterwards.
before=$("$BIN/cardbench" --bench "$BENCH" show keycard-1)
"$BIN/comhost" regsvr "$BIN/norixctl.ocx" >/dev/null || exit 1
out=$(NORIX_PCSC_PROVIDER=pcsclite "$BIN/comhost" --messages script --answer OK --answer OK \
      call NORIXCTL.norixctlCtrl.1 norix_dist_kcard u:0 u:1 s:NORIX u:0 u:0 s: s: u:0 u:20200101 u:20991231 \
      u:20130907 2>"$WORK/control.err")
echo "--- the control through pcscd: $out"
cat "$WORK/control.err"
[ "$out" = "0,20130907,4294967295,1" ] || fail "the root card issue through pcscd answered $out"
after=$("$BIN/cardbench" --bench "$BENCH" show keycard-1)
echo "--- cardbench show keycard-1"; echo "$after"
[ "$after" != "$before" ] || fail "the card's file is as blank as before"
grep -q "key card: root card (根卡), enterprise 0, application id 20130907" <<<"$after" ||
    fail "cardbench does not show the root card"
# The bench's own provider (NORIX_PCSC_PROVIDER=sim) finds the root card there: kind 0, its
# application id.
found=$(NORIX_PCSC_PROVIDER=sim NORIX_SIM_BENCH=$BENCH "$BIN/comhost" --messages script \
        call NORIXCTL.norixctlCtrl.1 norix_detect_all_smartcard 2>/dev/null)
echo "--- the bench's provider on the issued card: $found"
[ "$found" = "0,0,0,20130907,0" ] || fail "the bench's provider does not find the root card ($found)"

kill "$FEED"; FEED=
wait "$SERVER"; rc=$?; SERVER=
[ $rc = 0 ] || fail "the reader server ended with $rc"
[ -e "$WORK/conf" ] && fail "the reader server left its folder for pcscd behind: $(ls -la "$WORK/conf")"
[ $FAILED = 0 ] && echo "one card world: pcsc_scan, opensc-tool, the control through pcscd and cardbench agree"
exit $FAILED
