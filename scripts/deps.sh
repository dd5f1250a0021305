#!/bin/sh
# Installs the build and test tools when they are missing (Debian/Ubuntu).
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v g++ >/dev/null 2>&1 || need="$need g++"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/md5.h ] || need="$need libmd-dev"
command -v python3 >/dev/null 2>&1 || need="$need python3"
# The signature verifier of control messages and NoCem notices, and gnupg
# to make the test keys and signatures.
command -v gpgv >/dev/null 2>&1 || need="$need gpgv"
command -v gpg >/dev/null 2>&1 || need="$need gnupg"
# The mail server the SMTP feed tests run on loopback.
/usr/bin/python3 -c "import aiosmtpd" >/dev/null 2>&1 || need="$need python3-aiosmtpd"
[ -z "$need" ] && exit 0
echo "Installing:$need"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
