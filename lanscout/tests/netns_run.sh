#!/bin/sh
# Runs a test program inside a new network namespace that holds only loopback, so that a broadcast
# to 255.255.255.255 never leaves it.
#   netns_run.sh route|noroute PROGRAM [ARGS...]
# "route" adds a default route through loopback (a broadcast needs a route); "noroute" leaves none.
# Exits 77 (skipped) when no namespace can be made here.
mode=$1
shift
if unshare -n true 2>/dev/null; then
  how="unshare -n"
elif unshare -rn true 2>/dev/null; then
  how="unshare -rn"
else
  echo "SKIPPED: cannot create a network namespace here (unshare -n and unshare -rn both refused)"
  exit 77
fi
setup="ip link set lo up"
if [ "$mode" = route ]; then
  setup="$setup && ip route add default dev lo src 127.0.0.1"
fi
exec $how sh -c "$setup && LANSCOUT_IN_PRIVATE_NETNS=1 exec \"\$@\"" netns "$@"
