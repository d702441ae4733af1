#!/usr/bin/env bash
# Installs the Debian packages a make target needs, when they are missing.
#
#   scripts/install-deps.sh programs   what building and running the programs needs (make release,
#                                      make demo): the compilers, CMake and the libraries the build
#                                      looks for when it is configured, Qt's translations and the
#                                      CJK font the windows show
#   scripts/install-deps.sh all        that and what the tests need (make test, tsan, memcheck, fuzz)
#
# Nothing missing: nothing is done, as any user. Something missing: as root it is installed with
# apt-get; as another user the missing packages are named with the command that installs them,
# to be run as root, and the status is 1.
set -euo pipefail

# Configuring the build (even for the programs alone) finds GoogleTest, OpenSSL, Qt's private
# headers and Python (which a check of the fuzz build's literals runs) as well, since the tests are
# part of the one build tree.
programs=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev
  libssl-dev
  libpcsclite-dev
  libevent-dev
  libmariadb-dev
  qt6-base-dev qt6-base-private-dev qt6-serialport-dev qt6-translations-l10n fonts-wqy-microhei
  python3
)
tests=(
  libbenchmark-dev
  pcscd pcsc-tools opensc
  mariadb-server
  nginx php-cgi socat iproute2 util-linux procps
  xvfb trayer xdotool
  clang libclang-rt-14-dev
  valgrind
)

case "${1:-}" in
  programs) wanted=("${programs[@]}"); what="building and running the programs" ;;
  all) wanted=("${programs[@]}" "${tests[@]}"); what="building the programs and running the tests" ;;
  *) echo "usage: scripts/install-deps.sh programs|all" >&2; exit 2 ;;
esac

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  {
    echo "install-deps: Debian packages missing for $what: ${missing[*]}"
    echo "install-deps: install them as root, then run make again:"
    echo "    apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
  } >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=900 update -q
apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "${missing[@]}"
