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
# The mail server the SMTP feed tests run on loopback.
/usr/bin/python3 -c "import aiosmtpd" >/dev/null 2>&1 || need="$need python3-aiosmtpd"
# The ident, POP3 and RADIUS servers the login tests run on loopback.
command -v oidentd >/dev/null 2>&1 || [ -x /usr/sbin/oidentd ] || need="$need oidentd"
[ -x /usr/sbin/dovecot ] || need="$need dovecot-pop3d"
[ -x /usr/sbin/freeradius ] || need="$need freeradius"
[ -x /usr/bin/radclient ] || need="$need freeradius-utils"
[ -z "$need" ] && exit 0
echo "Installing:$need"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
