#!/bin/sh
# Runs a test program so that the pcscd it starts serves it alone. pcscd's socket lies at a fixed
# place (/run/pcscd), so the program runs in a mount namespace of its own with an empty /run/pcscd
# (NORIX_PCSCD_MODE=private). Where no namespace can be made (a container without the right to
# mount) but we are root, it runs as it is and shares /run/pcscd with the machine
# (NORIX_PCSCD_MODE=shared): CTest runs such tests one at a time, and they skip themselves when a
# pcscd of the machine is running. Otherwise the pcscd tests skip themselves.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  mkdir -p /run/pcscd
  exec unshare -m sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run/pcscd && NORIX_PCSCD_MODE=private exec "$@"' sh "$@"
fi
if [ "$(id -u)" = 0 ]; then
  NORIX_PCSCD_MODE=shared exec "$@"
fi
echo "in_private_pcscd_namespace.sh: not root, so no pcscd of its own: $1 runs without one (its pcscd tests" \
  "skip themselves; for a pcscd of your own as a normal user see sim/readers/private_pcscd.sh)" >&2
exec "$@"
