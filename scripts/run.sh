#!/bin/sh
# Starts torva in the foreground on a ready-made configuration in ./run
# (made on the first run, kept afterwards): port 1119 on the loopback
# address, 127.0.0.1 may read, post and feed, the local feed, a few groups.
# Ctrl-C stops the server in order.
set -e
bin="${1:-build/torva}"
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
dir="$(pwd)/run"
if [ ! -f "$dir/torva.conf" ]; then
  mkdir -p "$dir/conf" "$dir/work" "$dir/log" "$dir/history" "$dir/spool"
  cat > "$dir/torva.conf" <<CONF
MYNAME localhost
CONFIG $dir/conf
WORKAREA $dir/work
LOGDIR $dir/log
HISTORY $dir/history
SPOOL $dir/spool
PORT 1119
BIND_IN 127.0.0.1
NODNS true
LOGLVL info
LOG_NNTP true
# Every group is held whole here; there is no upstream to fetch groups from.
CACHEDALL true
CONF
  cat > "$dir/conf/access.conf" <<CONF
# host : rights (r read, p post, i feed) : user : password : groups
127.0.0.1:rpi:::*
CONF
  cat > "$dir/conf/newsfeeds.conf" <<CONF
# The local feed: every group is stored here.
site me
  groups *
CONF
  cat > "$dir/work/active.dat" <<CONF
TORVA V4.0
local.general 0 1 y
local.test 0 1 y
misc.test 0 1 y
CONF
  echo "Made a configuration in $dir"
fi
echo "torva listens on 127.0.0.1:1119; its log is $dir/log/torva.log; Ctrl-C stops it."
cd "$dir"
# The server ends with exit code 1 after an orderly stop; the script waits
# for it through Ctrl-C and reports a clean end.
trap '' INT
set +e
"$bin" "$dir/torva.conf"
rc=$?
[ "$rc" -eq 1 ] && exit 0
exit "$rc"
