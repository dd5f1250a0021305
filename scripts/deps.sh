#!/bin/sh
# Installs the build and test tools when they are missing (Debian/Ubuntu),
# and lighttpd, which serves the web reader in the run and its tests.
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v g++ >/dev/null 2>&1 || need="$need g++"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/md5.h ] || need="$need libmd-dev"
[ -f /usr/include/crypt.h ] || need="$need libcrypt-dev"
command -v python3 >/dev/null 2>&1 || need="$need python3"
# The tests run Debian's own python3, beside any other on the PATH.
[ -x /usr/bin/python3 ] || need="$need python3"
# The signature verifier of control messages and NoCem notices, and gnupg
# to make the test keys and signatures.
command -v gpgv >/dev/null 2>&1 || need="$need gpgv"
command -v gpg >/dev/null 2>&1 || need="$need gnupg"
# The mail server the SMTP feed tests run on loopback.
/usr/bin/python3 -c "import aiosmtpd" >/dev/null 2>&1 || need="$need python3-aiosmtpd"
# The web reader's tests: lighttpd, curl, and headless Chromium driven by
# selenium (PIL reads its screenshots).
[ -x /usr/sbin/lighttpd ] || need="$need lighttpd"
[ -x /usr/bin/curl ] || need="$need curl"
[ -x /usr/bin/chromium ] || need="$need chromium"
[ -x /usr/bin/chromedriver ] || need="$need chromium-driver"
/usr/bin/python3 -c "import selenium" >/dev/null 2>&1 || need="$need python3-selenium"
/usr/bin/python3 -c "import PIL" >/dev/null 2>&1 || need="$need python3-pil"
# The ident, POP3 and RADIUS servers the login and mail-to-news tests run on
# loopback.
command -v oidentd >/dev/null 2>&1 || [ -x /usr/sbin/oidentd ] || need="$need oidentd"
[ -x /usr/sbin/dovecot ] || need="$need dovecot-pop3d dovecot-core"
[ -x /usr/sbin/freeradius ] || need="$need freeradius"
[ -x /usr/bin/radclient ] || need="$need freeradius-utils"
[ -z "$need" ] && exit 0
echo "Installing:$need"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
# The tests start their own servers on private loopback addresses; a daemon
# the package would start system-wide could hold the ports they bind, so
# service starts are refused while installing (unless a policy is in place).
policy=/usr/sbin/policy-rc.d
own_policy=""
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
status=0
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need || status=$?
[ -n "$own_policy" ] && $sudo rm -f "$policy"
exit $status
