#!/bin/sh
# Starts torva on a ready-made configuration in ./run (made on the first run
# by scripts/quickstart_conf.sh, kept and completed afterwards) and stays
# with it in the foreground. With SLAVE_N 2 or more in run/torva.conf (the
# made configuration has one reader slave per core, up to 8) jorsil runs the
# server as a group: the master stores, feeds and takes the posts, the
# slaves serve the readers; with SLAVE_N 1 one torva runs alone. It says
# where the server listens once every process of it does (after what its
# start warned of, each warning once), reports a start
# that failed (with the logs' error lines) with a nonzero status, and on
# Ctrl-C stops the server in order (a group: the slaves, then the master)
# and says so.
#
# When lighttpd is installed and torvaweb is built beside torva, the web
# reader is served too, on 127.0.0.1:8080 (WEB_PORT sets another port), laid
# out in ./run/web by scripts/web_conf.sh against the server's socket in the
# work area; it stops with the server. A web server that cannot start is
# reported and the news server runs on without it.
#
# usage: run.sh [torva binary]   (default build/torva; jorsil beside it)
set -u
bin="${1:-build/torva}"
if [ ! -x "$bin" ]; then
  echo "run.sh: no torva binary at $bin; build it first (make run)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
programs="$(dirname "$bin")"
scripts="$(cd "$(dirname "$0")" && pwd)"
dir="$(pwd)/run"
conf="$dir/torva.conf"
sh "$scripts/quickstart_conf.sh" "$dir" || exit 1

# A setting of torva.conf; the last line of a key wins, as the server reads.
setting() { awk -v k="$1" 'toupper($1) == k { v = $2 } END { print v }' "$conf"; }
# A directory setting, relative paths taken from the server's directory.
directory() {
  d=$(setting "$1")
  case "$d" in
    '') echo "$dir" ;;
    /*) echo "$d" ;;
    *) echo "$dir/$d" ;;
  esac
}
number() { case "$1" in '' | *[!0-9]*) echo "$2" ;; *) echo "$1" ;; esac; }
# The server refuses a PORT of 0 or one without a value (it never stands
# for 119): the start fails and says so.
port=$(number "$(setting PORT)" 119)
address=$(setting BIND_IN)
where="${address:-all addresses}:$port"
logdir=$(directory LOGDIR)
log="$logdir/torva.log"

# The group: SLAVE_N processes, process N on 127.0.0.1 at SLAVE_PORTS + N.
slave_n=$(number "$(setting SLAVE_N)" 1)
base=$(number "$(setting SLAVE_PORTS)" 7500)
[ "$base" -ne 0 ] || base=7500
ports=$port
processes=1
if [ "$slave_n" -ge 2 ]; then
  processes=$slave_n
  jorsil="$programs/jorsil"
  if [ ! -x "$jorsil" ]; then
    echo "run.sh: SLAVE_N $slave_n in $conf runs the server under jorsil, and there is no $jorsil; build it (make run), or set SLAVE_N 1 to run one torva alone" >&2
    exit 2
  fi
  i=0
  while [ "$i" -lt "$slave_n" ]; do
    ports="$ports $((base + i))"
    i=$((i + 1))
  done
fi

# The inodes of the sockets listening on a port (/proc/net/tcp and tcp6
# list them with state 0A and the port in hexadecimal); every port's when
# none is named.
listeners() {
  awk -v p="$(printf '%04X' "${1:-0}")" -v any="${1:-all}" '
    FNR > 1 && $4 == "0A" && (any == "all" || toupper(substr($2, length($2) - 3)) == p) { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# True once a socket that was not there before the start listens on the port.
listening_anew() {
  for inode in $(listeners "$1"); do
    case " $listening_before " in *" $inode "*) ;; *) return 0 ;; esac
  done
  return 1
}

# True once the server listens on every port of it.
all_listening() {
  for p in $ports; do listening_anew "$p" || return 1; done
}

# The size of a file in bytes, 0 when there is none.
size_of() { if [ -f "$1" ]; then wc -c < "$1"; else echo 0; fi; }

# The log of process N of the group (0: the master, or the server alone).
log_of() { if [ "$1" -eq 0 ]; then echo "$log"; else echo "${log}_$1"; fi; }

# Where a log stands: its inode and size ("0 0" when there is none).
mark_of() {
  if [ -f "$1" ]; then echo "$(ls -di "$1" | awk '{ print $1 }') $(wc -c < "$1")"; else echo "0 0"; fi
}

# The error lines a log gained since its mark; all of them when the server
# began a new log (the start moves the old one aside).
new_errors() {
  set -- "$1" $2
  from=$3
  mark=$(mark_of "$1")
  [ "${mark%% *}" = "$2" ] && [ "${mark#* }" -ge "$from" ] || from=0
  tail -c +"$((from + 1))" "$1" 2>/dev/null | grep ':error:' | tail -n 5
}

# The web reader under lighttpd, once the server listens.
web_port="${WEB_PORT:-8080}"
torvaweb="$programs/torvaweb"
lighttpd="$(command -v lighttpd 2>/dev/null || echo /usr/sbin/lighttpd)"
web_pid=""
start_web() {
  if [ ! -x "$lighttpd" ] || [ ! -x "$torvaweb" ]; then
    echo "The web reader is not served: it needs lighttpd (scripts/deps.sh installs it) and $torvaweb."
    return
  fi
  web="$dir/web"
  # The reader reaches the server over its socket in the work area (jorsil's
  # in a group), which only this user may open; by TCP when its path is too
  # long for a socket.
  if [ "$slave_n" -ge 2 ]; then socket="$(directory WORKAREA)/jorsil.sock"; else socket="$(directory WORKAREA)/torva_0.sock"; fi
  newshost="${address:-127.0.0.1}:$port"
  [ "${#socket}" -lt 108 ] && newshost="$socket"
  sh "$scripts/web_conf.sh" "$web" "$web_port" "$newshost" "$torvaweb" \
    "$scripts/../web/templates" "$(directory WORKAREA)/manager.key" || return
  web_log="$web/log/lighttpd.log"
  web_log_before=$(size_of "$web_log")
  "$lighttpd" -D -f "$web/lighttpd.conf" > "$web/log/lighttpd.out" 2>&1 &
  web_pid=$!
  # lighttpd logs "server started" once it listens, or ends.
  tries=0
  while kill -0 "$web_pid" 2>/dev/null && [ "$tries" -lt 100 ]; do
    tail -c +"$((web_log_before + 1))" "$web_log" 2>/dev/null | grep -q "server started" && break
    tries=$((tries + 1))
    sleep 0.1
  done
  if kill -0 "$web_pid" 2>/dev/null; then
    echo "The web reader is at http://127.0.0.1:$web_port/cgi-bin/torvaweb; Ctrl-C stops it with the server."
  else
    wait "$web_pid" 2>/dev/null
    web_pid=""
    echo "lighttpd failed to start on 127.0.0.1:$web_port (WEB_PORT sets another port); the news server runs without the web reader:" >&2
    cat "$web/log/lighttpd.out" >&2
    tail -c +"$((web_log_before + 1))" "$web_log" 2>/dev/null | tail -n 3 >&2
  fi
}
stop_web() {
  [ -n "$web_pid" ] && kill "$web_pid" 2>/dev/null
  [ -n "$web_pid" ] && wait "$web_pid" 2>/dev/null
  web_pid=""
}

# Waits for the server (torva, or jorsil with its group) to end; its exit
# status.
wait_server() {
  while :; do
    wait "$pid"
    rc=$?
    kill -0 "$pid" 2>/dev/null || break
  done
  # A signal may have cut the wait short just as the server ended.
  if [ "$rc" -gt 128 ]; then
    wait "$pid" 2>/dev/null
    last=$?
    [ "$last" -eq 127 ] || rc=$last
  fi
  return "$rc"
}

# The hint for a port another program holds.
port_taken() {
  if [ "$1" -eq "$port" ]; then key=PORT; else key=SLAVE_PORTS; fi
  echo "Port $1 is in use by another program: stop it, or set another $key in $conf." >&2
}

# A start that failed: what the logs say (the first log with errors, the
# master's when it has any; the others name their process), and the exit
# status.
failed() {
  rc=$1
  echo "torva failed to start on $where (exit status $rc)." >&2
  shown=""
  others=""
  i=0
  while [ "$i" -lt "$processes" ]; do
    errors=$(new_errors "$(log_of "$i")" "$(eval echo "\$log_before_$i")")
    if [ -n "$errors" ]; then
      case "$errors" in
        *"Can't bind"*) if [ "$slave_n" -ge 2 ]; then port_taken $((base + i)); else port_taken "$port"; fi ;;
      esac
      if [ -z "$shown" ]; then
        shown=$i
        echo "The error lines of its log ($(log_of "$i")):" >&2
        echo "$errors" >&2
      else
        others="$others $i"
      fi
    fi
    i=$((i + 1))
  done
  [ -z "$others" ] || echo "The logs of processes$others ($log""_N) have error lines as well." >&2
  if [ "$slave_n" -ge 2 ]; then
    grep -q "Cannot listen on port $port:" "$logdir/jorsil.log" 2>/dev/null && port_taken "$port"
    grep -h "Problem with spawn\|Cannot listen" "$logdir/jorsil.log" "$dir/jorsil.out" 2>/dev/null | tail -n 3 >&2
    # What the processes said on their way out (their output is jorsil's).
    grep "not started" "$dir/jorsil.out" 2>/dev/null | sort -u | head -n 3 >&2
  fi
  [ "$rc" -ne 0 ] || rc=1
  exit "$rc"
}

cd "$dir" || exit 1
# A port another program holds fails the start at once.
for p in $ports; do
  if [ -n "$(listeners "$p")" ]; then
    echo "torva failed to start on $where." >&2
    port_taken "$p"
    exit 1
  fi
done
i=0
while [ "$i" -lt "$processes" ]; do
  eval "log_before_$i=\$(mark_of \"\$(log_of $i)\")"
  i=$((i + 1))
done
listening_before=$(listeners | tr '\n' ' ')
if [ "$slave_n" -ge 2 ]; then
  # jorsil starts CONFIG/torva -s N for each process.
  ln -sf "$bin" "$(directory CONFIG)/torva" || exit 1
  # Opened anew by jorsil; a line from an earlier run must not count.
  rm -f "$logdir/jorsil.log"
  "$jorsil" > "$dir/jorsil.out" 2>&1 &
else
  "$bin" "$conf" &
fi
pid=$!
stopping=0
# jorsil stops its group in order on SIGTERM; torva alone takes the signal
# it was sent.
if [ "$slave_n" -ge 2 ]; then interrupt=TERM; else interrupt=INT; fi
trap 'stopping=1; kill -$interrupt "$pid" 2>/dev/null; [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null' INT
trap 'stopping=1; kill -TERM "$pid" 2>/dev/null; [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null' TERM HUP

# Until every process listens, or the start fails: the server ends, or
# jorsil has to start a process of the group again. Without /proc the
# server counts as started when it is still running after two seconds.
tries=0
restarted=0
while kill -0 "$pid" 2>/dev/null; do
  if [ -r /proc/net/tcp ]; then
    all_listening && break
  elif [ "$tries" -ge 20 ]; then
    break
  fi
  if [ "$slave_n" -ge 2 ] && grep -q "Restarting missing slave process" "$logdir/jorsil.log" 2>/dev/null; then
    restarted=1
    break
  fi
  tries=$((tries + 1))
  sleep 0.1
done

if [ "$restarted" -eq 1 ] || ! kill -0 "$pid" 2>/dev/null; then
  [ "$restarted" -eq 0 ] || kill -TERM "$pid" 2>/dev/null
  wait_server
  rc=$?
  if [ "$stopping" -eq 1 ]; then
    echo "torva stopped."
    exit 0
  fi
  [ "$restarted" -eq 0 ] || rc=1
  failed "$rc"
fi

if [ "$slave_n" -ge 2 ]; then
  # What the processes warned of at their start (their output is jorsil's;
  # each says the settings' warnings).
  grep "^torva: warning: " "$dir/jorsil.out" 2>/dev/null | sort -u >&2
  echo "torva listens on $where; jorsil runs the master and $((slave_n - 1)) reader slaves (SLAVE_N $slave_n in $conf; SLAVE_N 1 runs one torva alone); the logs are $log (the master), ${log}_N (slave N) and $logdir/jorsil.log; Ctrl-C stops them all."
else
  echo "torva listens on $where; its log is $log; Ctrl-C stops it."
fi
echo "The programs are in $programs; in $dir, \"$programs/kestrick status\" asks the server how it is."
start_web
wait_server
rc=$?
stop_web
# An orderly stop ends the server (or jorsil) with status 0 or 1.
if [ "$rc" -le 1 ]; then
  echo "torva stopped."
  exit 0
fi
echo "torva ended with exit status $rc; see $log." >&2
exit "$rc"
