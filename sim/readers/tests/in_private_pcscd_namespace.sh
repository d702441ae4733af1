#!/bin/sh
# Runs a test program in a mount namespace of its own with an empty /run/pcscd, so that the pcscd
# the test starts serves that test alone and tests can run side by side. Without the rights for
# that (not root), the program runs as it is and its pcscd tests skip themselves.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  mkdir -p /run/pcscd
  exec unshare -m sh -c 'mount -t tmpfs -o mode=0755 tmpfs /run/pcscd && NORIX_PRIVATE_PCSCD=1 exec "$@"' sh "$@"
fi
exec "$@"
