#!/bin/sh
# Installs the build tools and what the run needs when they are missing
# (Debian/Ubuntu): cmake, ninja, g++, GoogleTest, libmd, and lighttpd for the
# web reader. With "test" also what the tests run: curl, and headless
# Chromium driven by python3-selenium (with python3-pil for screenshots).
#
# usage: deps.sh [test]
set -e
need=""
command -v cmake >/dev/null 2>&1 || need="$need cmake"
command -v ninja >/dev/null 2>&1 || need="$need ninja-build"
command -v g++ >/dev/null 2>&1 || need="$need g++"
[ -f /usr/include/gtest/gtest.h ] || need="$need libgtest-dev"
[ -f /usr/include/md5.h ] || need="$need libmd-dev"
command -v python3 >/dev/null 2>&1 || need="$need python3"
[ -x /usr/sbin/lighttpd ] || need="$need lighttpd"
if [ "${1:-}" = test ]; then
  [ -x /usr/bin/curl ] || need="$need curl"
  [ -x /usr/bin/chromium ] || need="$need chromium"
  [ -x /usr/bin/chromedriver ] || need="$need chromium-driver"
  # The browser tests run Debian's own python3, beside any other on the PATH.
  [ -x /usr/bin/python3 ] || need="$need python3"
  /usr/bin/python3 -c "import selenium" >/dev/null 2>&1 || need="$need python3-selenium"
  /usr/bin/python3 -c "import PIL" >/dev/null 2>&1 || need="$need python3-pil"
fi
[ -z "$need" ] && exit 0
echo "Installing:$need"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need
