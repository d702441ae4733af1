#!/bin/sh
# A pcscd of its own for the readers of a reader server, beside the machine's own pcscd.
#
#   private_pcscd.sh CONF_FOLDER SOCKET_FOLDER
#
# Runs pcscd in the foreground on the reader lists of CONF_FOLDER (the reader server's --conf
# folder) in a mount namespace of its own, whose pcscd socket place (/run/pcscd) is SOCKET_FOLDER.
# Programs reach it with PCSCLITE_CSOCK_NAME=SOCKET_FOLDER/pcscd.comm; the machine's pcscd, if
# any, is left alone. SOCKET_FOLDER must not exist yet: it is made here (mode 0700, owned by the
# owner of CONF_FOLDER, so that only that user's programs and root reach this pcscd) and removed
# when pcscd ends. Ctrl-C or SIGTERM stops pcscd.
#
# As root nothing more is needed. As a normal user pcscd runs in a user namespace of its own
# (unshare -r), as that user under the name of root; where the machine allows no user namespaces
# to normal users, it says so at once and exits 1.
usage="usage: private_pcscd.sh CONF_FOLDER SOCKET_FOLDER"
case ${1:-} in
-h | --help)
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
-*)
    echo "private_pcscd.sh: unknown option $1 ($usage)" >&2
    exit 2
    ;;
esac
if [ $# != 2 ]; then
    echo "private_pcscd.sh: give the reader server's folder and a new folder for pcscd's socket ($usage)" >&2
    exit 2
fi
fail() {
    echo "private_pcscd.sh: $*" >&2
    exit 1
}
if [ "$(id -u)" = 0 ]; then
    namespace="unshare -m"
    why=$($namespace true 2>&1) || fail "cannot make a mount namespace of its own ($namespace: ${why:-refused})"
else
    namespace="unshare -rm"
    why=$($namespace true 2>&1) ||
        fail "a pcscd of its own needs root, or user namespaces, which this machine does not give to normal" \
            "users ($namespace: ${why:-refused}); run it as root: sudo $0 $1 $2"
fi
conf=$(realpath -e -- "$1" 2>/dev/null) && [ -d "$conf" ] ||
    fail "$1 is no folder: start the reader server with --conf $1 first (it makes the folder)"
case $2 in /*) socket=$2 ;; *) socket=$(pwd)/$2 ;; esac
pcscd=$(PATH=$PATH:/usr/sbin:/sbin command -v pcscd) ||
    fail "pcscd is missing: install the package pcscd (as root: apt-get install pcscd)"
[ -e "$socket" ] || [ -L "$socket" ] &&
    fail "$socket exists: give a folder that does not exist yet (it is made here and removed when pcscd ends)"
mkdir -m 700 -- "$socket" || fail "cannot make the folder $socket"
[ "$(id -u)" = 0 ] && chown "$(stat -c %u "$conf")" "$socket"

pid=
stop() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid"
    rm -rf -- "$socket"
}
trap 'stop; exit 0' INT TERM HUP
# In the namespace /run is a folder of its own (so that this pcscd sees nothing of the machine's),
# and pcscd's place in it is the socket folder.
$namespace sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run && mkdir /run/pcscd && mount --bind "$1" /run/pcscd &&
    exec "$2" --foreground -c "$3"' sh "$socket" "$pcscd" "$conf" &
pid=$!
for _ in $(seq 100); do
    [ -S "$socket/pcscd.comm" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if [ -S "$socket/pcscd.comm" ]; then
    echo "pcscd serves the readers of $conf; its clients need PCSCLITE_CSOCK_NAME=$socket/pcscd.comm (Ctrl-C stops it)"
fi
wait "$pid"
status=$?
pid=
rm -rf -- "$socket"
fail "pcscd ended by itself (exit status $status)"
