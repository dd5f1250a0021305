#!/bin/sh
# Makes the ready-made configuration of scripts/run.sh in DIR: torva.conf
# (port 1119 on 127.0.0.1, a master and one reader slave per core up to 8
# under jorsil, every group held whole, a spool as large as nine tenths of
# the free disk space, a million articles a group), the work, log, history
# and spool directories, an access.conf that lets 127.0.0.1 read and post,
# with a login of users.dat when one is given, and 127.0.0.2 feed as well,
# a newsfeeds.conf with the local feed and a few groups; the log directory
# is for this user alone. A configuration
# that is already there is kept; settings a working server needs that it
# lacks are added at its end, and the script says which.
#
# usage: quickstart_conf.sh DIR
set -e
dir="${1:?usage: quickstart_conf.sh DIR}"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"
conf="$dir/torva.conf"

# The spool may take nine tenths of the space free where it lives; the
# feeds pause before the disk itself is full.
free_mb=$(df -Pk "$dir" 2>/dev/null | awk 'NR == 2 { print int($4 / 1000) }')
if [ -z "$free_mb" ] || [ "$free_mb" -le 0 ]; then
  echo "Could not measure the free space of $dir; the spool is set to 10000 MB"
  free_mb=$((10000 * 10 / 9 + 1))
fi
diskspace=$((free_mb * 9 / 10))
[ "$diskspace" -ge 100 ] || diskspace=100
spool_min=$((free_mb / 20))
[ "$spool_min" -le 1000 ] || spool_min=1000
[ "$spool_min" -ge 10 ] || spool_min=10

# One reader slave per core, up to 8, beside the master: one torva is one
# thread, and readers beyond one core's worth only wait on each other.
cores=$(nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 1)
case "$cores" in '' | *[!0-9]*) cores=1 ;; esac
slaves=$cores
[ "$slaves" -le 8 ] || slaves=8
[ "$slaves" -ge 1 ] || slaves=1
slave_n=$((slaves + 1))

# The lines a working server needs, as "KEY value", with the reason shown
# above each in the file.
needed() {
  cat <<LINES
DISKSPACE $diskspace|The spool may grow to this many MB (nine tenths of the disk space free when this file was made).
SPOOL_MIN $spool_min|Feeds pause while less than this many MB are free on the spool's disk.
MAX_ITEMS 1100000|A group may hold a million articles and more.
SLAVE_N $slave_n|jorsil runs the master (stores, feeds, takes the posts) and SLAVE_N - 1 reader slaves, one per core up to 8; SLAVE_N 1 runs one torva alone.
LINES
}

if [ ! -f "$conf" ]; then
  mkdir -p "$dir/conf" "$dir/work" "$dir/log" "$dir/history" "$dir/spool"
  # The logs hold every reader command (LOG_NNTP): for this user alone.
  chmod 700 "$dir/log"
  {
    cat <<CONF
MYNAME localhost
CONFIG $dir/conf
WORKAREA $dir/work
LOGDIR $dir/log
HISTORY $dir/history
SPOOL $dir/spool
# The port and address the server listens on.
PORT 1119
BIND_IN 127.0.0.1
# Process N of the group (0 the master) listens on 127.0.0.1 at
# SLAVE_PORTS + N; kestrick reaches the master there.
SLAVE_PORTS 7500
NODNS true
LOGLVL info
LOG_NNTP true
# Every group is held whole here; there is no upstream to fetch groups from.
CACHEDALL true
CONF
    needed | while IFS='|' read -r line why; do
      printf '# %s\n%s\n' "$why" "$line"
    done
  } > "$conf"
  cat > "$dir/conf/access.conf" <<'CONF'
# host : rights (r read, p post, i feed) : user : password : groups
# Readers on this host read and post. One who logs in is checked against
# users.dat (kestrick -adduser) by the first rule; one who does not is let
# in by the second.
127.0.0.1:rp:$lookup$::*
127.0.0.1:rp:::*
# Feed peers: hosts with the i right, which jorsil hands to the master.
# A feed from this host comes from the address 127.0.0.2.
127.0.0.2:rpi:::*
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
  exit 0
fi

# An earlier configuration: what it sets stays; what it lacks is added.
needed | while IFS='|' read -r line why; do
  key=${line%% *}
  if ! awk -v k="$key" 'toupper($1) == k { found = 1 } END { exit !found }' "$conf"; then
    printf '# Added by scripts/run.sh: %s\n%s\n' "$why" "$line" >> "$conf"
    echo "Added \"$line\" to $conf"
  fi
done
