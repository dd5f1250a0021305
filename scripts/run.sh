#!/bin/sh
# Starts torva on a ready-made configuration in ./run (made on the first run
# by scripts/quickstart_conf.sh, kept and completed afterwards) and stays
# with it in the foreground: it says where the server listens once it does,
# reports a start that failed (with the log's error lines) with a nonzero
# status, and on Ctrl-C stops the server in order and says so.
#
# When lighttpd is installed and torvaweb is built beside torva, the web
# reader is served too, on 127.0.0.1:8080 (WEB_PORT sets another port), laid
# out in ./run/web by scripts/web_conf.sh against the server; it stops with
# the server. A web server that cannot start is reported and the news server
# runs on without it.
#
# usage: run.sh [torva binary]   (default build/torva)
set -u
bin="${1:-build/torva}"
if [ ! -x "$bin" ]; then
  echo "run.sh: no torva binary at $bin; build it first (make run)" >&2
  exit 2
fi
bin="$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")"
scripts="$(cd "$(dirname "$0")" && pwd)"
dir="$(pwd)/run"
conf="$dir/torva.conf"
sh "$scripts/quickstart_conf.sh" "$dir" || exit 1

# A setting of torva.conf; the last line of a key wins, as the server reads.
setting() { awk -v k="$1" 'toupper($1) == k { v = $2 } END { print v }' "$conf"; }
port=$(setting PORT)
case "$port" in '' | 0 | *[!0-9]*) port=119 ;; esac
address=$(setting BIND_IN)
where="${address:-all addresses}:$port"
log="$(awk 'toupper($1) == "LOGDIR" { v = $2 } END { print v }' "$conf")"
log="${log:-.}/torva.log"

# The inodes of the sockets listening on the port (/proc/net/tcp lists them
# with state 0A and the port in hexadecimal).
listeners() {
  awk -v p="$(printf '%04X' "$port")" '
    FNR > 1 && $4 == "0A" && toupper(substr($2, index($2, ":") + 1)) == p { print $10 }' \
    /proc/net/tcp 2>/dev/null
}

# True once a socket of the server's own listens on the port: one it holds
# that was not listening before it started (a socket it inherited was).
listening() {
  ls -l "/proc/$pid/fd" 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\].*/\1/p' |
    awk -v before=" $listening_before " -v now=" $(listeners | tr '\n' ' ') " '
      index(now, " " $1 " ") && !index(before, " " $1 " ") { up = 1 }
      END { exit !up }'
}

# The size of a file in bytes, 0 when there is none.
size_of() { if [ -f "$1" ]; then wc -c < "$1"; else echo 0; fi; }

# The web reader under lighttpd, once the server listens.
web_port="${WEB_PORT:-8080}"
torvaweb="$(dirname "$bin")/torvaweb"
lighttpd="$(command -v lighttpd 2>/dev/null || echo /usr/sbin/lighttpd)"
web_pid=""
start_web() {
  if [ ! -x "$lighttpd" ] || [ ! -x "$torvaweb" ]; then
    echo "The web reader is not served: it needs lighttpd (scripts/deps.sh installs it) and $torvaweb."
    return
  fi
  web="$dir/web"
  sh "$scripts/web_conf.sh" "$web" "$web_port" "${address:-127.0.0.1}:$port" "$torvaweb" \
    "$scripts/../web/templates" || return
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

# Waits for the server to end; its exit status.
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

cd "$dir" || exit 1
log_before=$(size_of "$log")
listening_before=$(listeners | tr '\n' ' ')
"$bin" "$conf" &
pid=$!
stopping=0
trap 'stopping=1; kill -INT "$pid" 2>/dev/null; [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null' INT
trap 'stopping=1; kill -TERM "$pid" 2>/dev/null; [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null' TERM HUP

# Until it listens or ends. Without /proc the server counts as started
# when it is still running after two seconds.
tries=0
while kill -0 "$pid" 2>/dev/null; do
  if [ -r /proc/net/tcp ]; then
    listening && break
  elif [ "$tries" -ge 20 ]; then
    break
  fi
  tries=$((tries + 1))
  sleep 0.1
done

if ! kill -0 "$pid" 2>/dev/null; then
  wait_server
  rc=$?
  if [ "$stopping" -eq 1 ]; then
    echo "torva stopped."
    exit 0
  fi
  # This start's part of the log: all of it when the server began a new one.
  size=$(size_of "$log")
  [ "$size" -ge "$log_before" ] || log_before=0
  errors=$(tail -c +"$((log_before + 1))" "$log" 2>/dev/null | grep ':error:' | tail -n 5)
  echo "torva failed to start on $where (exit status $rc)." >&2
  case "$errors" in
    *"Can't bind"*) echo "Port $port is in use by another program: stop it, or set another PORT in $conf." >&2 ;;
  esac
  if [ -n "$errors" ]; then
    echo "The error lines of its log ($log):" >&2
    echo "$errors" >&2
  fi
  [ "$rc" -ne 0 ] || rc=1
  exit "$rc"
fi

echo "torva listens on $where; its log is $log; Ctrl-C stops it."
start_web
wait_server
rc=$?
stop_web
# An orderly stop ends the server with status 0 or 1.
if [ "$rc" -le 1 ]; then
  echo "torva stopped."
  exit 0
fi
echo "torva ended with exit status $rc; see $log." >&2
exit "$rc"
