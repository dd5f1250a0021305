# Sourced by the web reader's benchmarks (after they set build, root and
# bench, their name): checks the programs, makes the work directory that
# finish removes with the servers it stopped, and gives free_port,
# free_ports, wait_port, torva_conf, start_torva, run_conf, start_run,
# stop_run, start_web, small_groups, bench_user, manager_password,
# group_high, fts_conf, fts_index, figures and timed. Everything runs on
# 127.0.0.1 (and the default start's feed address 127.0.0.2) only.
#
# A benchmark runs one torva alone (torva_conf, start_torva, start_web) or
# the default start as the run command makes it (run_conf, start_run:
# scripts/run.sh with jorsil, the master and the reader slaves, and the web
# reader it serves); $web_dir is the reader's directory either way.
for program in "$build/torva" "$build/torvaweb" /usr/sbin/lighttpd /usr/bin/curl /usr/bin/python3; do
  [ -x "$program" ] || { echo "$bench: $program is missing (build, and scripts/deps.sh)" >&2; exit 2; }
done
work="$(mktemp -d)"
torva_pid=""
web_pid=""
run_pid=""
web_dir="$work/web"
# The port of the process that stores: the torva alone, or the default
# start's master.
master_port=""
finish() {
  [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null
  [ -z "$torva_pid" ] || kill "$torva_pid" 2>/dev/null
  # run.sh stops its group in order on SIGTERM.
  [ -z "$run_pid" ] || kill -TERM "$run_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# A free port P with P+1 .. P+$1-1 free as well, none of them $news_port.
free_ports() {
  /usr/bin/python3 - "$1" "${news_port:-0}" <<'PY'
import socket, sys
count, other = int(sys.argv[1]), int(sys.argv[2])
def free(port):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(100):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    base = s.getsockname()[1]
    s.close()
    if base + count < 65000 and not base <= other < base + count and all(free(base + k) for k in range(1, count)):
        print(base)
        sys.exit(0)
sys.exit(1)
PY
}
# Waits up to 20 s for 127.0.0.1:$1 to take connections.
wait_port() {
  /usr/bin/python3 - "$1" <<'PY'
import socket, sys, time
for _ in range(400):
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
sys.exit(1)
PY
}
# set_settings SED-ARGUMENTS...: edits $work/run/torva.conf in place.
set_settings() {
  sed "$@" "$work/run/torva.conf" > "$work/run/torva.conf.new" && mv "$work/run/torva.conf.new" "$work/run/torva.conf"
}
# Lays out a torva in $work/run (as the run command does) listening on
# $news_port as one process, without the per-command log lines.
torva_conf() {
  sh "$root/scripts/quickstart_conf.sh" "$work/run" > /dev/null || exit 1
  set_settings -e "s/^PORT .*/PORT $news_port/" -e "s/^LOG_NNTP .*/LOG_NNTP false/" -e "s/^SLAVE_N .*/SLAVE_N 1/"
  master_port=$news_port
}
# Lays out the default start in $work/run as the run command does (the
# master and a reader slave per core up to 8 under jorsil, every command
# logged), its ports moved to $news_port and free slave ports. Its access
# rules are the made ones: 127.0.0.1 reads and posts, a feed comes from
# 127.0.0.2 (jorsil hands it to the master).
run_conf() {
  sh "$root/scripts/quickstart_conf.sh" "$work/run" > /dev/null || exit 1
  slave_n=$(awk 'toupper($1) == "SLAVE_N" { v = $2 } END { print v }' "$work/run/torva.conf")
  slave_ports=$(free_ports "$slave_n") || { echo "$bench: no $slave_n free ports in a row" >&2; exit 1; }
  set_settings -e "s/^PORT .*/PORT $news_port/" -e "s/^SLAVE_PORTS .*/SLAVE_PORTS $slave_ports/"
  web_dir="$work/run/web"
  master_port=$slave_ports
}
# Starts the torva of $work/run and waits for its port.
start_torva() {
  (cd "$work/run" && exec "$build/torva" "$work/run/torva.conf" > /dev/null 2>&1) &
  torva_pid=$!
  wait_port "$news_port" || { echo "$bench: torva did not start" >&2; exit 1; }
}
# Starts scripts/run.sh in $work on the layout of run_conf, the web reader
# on $web_port, and waits until every process of the server listens.
start_run() {
  (cd "$work" && WEB_PORT="$web_port" exec sh "$root/scripts/run.sh" "$build/torva" > "$work/run.out" 2>> "$work/run.err") &
  run_pid=$!
  tries=0
  until grep -q "torva listens on" "$work/run.out" 2>/dev/null; do
    if ! kill -0 "$run_pid" 2>/dev/null || [ "$tries" -ge 1200 ]; then
      echo "$bench: the default start did not start:" >&2
      cat "$work/run.err" >&2
      exit 1
    fi
    tries=$((tries + 1))
    sleep 0.1
  done
}
# Stops the default start as its Ctrl-C does (the slaves, then the master,
# and the web reader) and waits for it.
stop_run() {
  kill -TERM "$run_pid" 2>/dev/null
  wait "$run_pid" 2>/dev/null
  run_pid=""
}
# Lays out the reader in $web_dir against the torva on $news_port and
# starts lighttpd on $web_port; the default start serves it itself, and
# this waits for it.
start_web() {
  if [ -n "$run_pid" ]; then
    wait_port "$web_port" || { echo "$bench: the default start serves no web reader" >&2; exit 1; }
    return
  fi
  sh "$root/scripts/web_conf.sh" "$web_dir" "$web_port" "127.0.0.1:$news_port" "$build/torvaweb" \
    "$root/web/templates" "$work/run/work/manager.key" || exit 1
  /usr/sbin/lighttpd -D -f "$web_dir/lighttpd.conf" > /dev/null 2>&1 &
  web_pid=$!
  wait_port "$web_port" || { echo "$bench: lighttpd did not start" >&2; exit 1; }
}
# Adds the groups bench.g001 .. bench.g100 to the active file of $work/run.
small_groups() {
  i=1
  while [ "$i" -le 100 ]; do printf 'bench.g%03d 0 1 y\n' "$i"; i=$((i + 1)); done >> "$work/run/work/active.dat"
}
# A logged-in user "bench x" of the reader in $web_dir, subscribed to
# bench.g001 .. bench.g100; $secret is the session's and the form token.
secret=00112233445566778899aabbccddeeff
bench_user() {
  mkdir -p "$web_dir/profiles/be"
  {
    printf 'cookie %s\nloginid 1\nremote_addr 127.0.0.1\nlogin_time %s\ntag bench x\ncsrf %s\n' \
      "$secret" "$(date +%s)" "$secret"
    i=1
    while [ "$i" -le 100 ]; do printf 'group bench.g%03d 1 0 0\n' "$i"; i=$((i + 1)); done
  } > "$web_dir/profiles/be/bench_x.dat"
}
# The manager password of the torva in $work/run.
manager_password() {
  awk '{ print $1; exit }' "$work/run/work/kestrick.pass"
}
# The last article number of group $1 on the torva of $news_port.
group_high() {
  /usr/bin/python3 - "$news_port" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
f.readline()
s.sendall(("GROUP %s\r\n" % sys.argv[2]).encode())
print(f.readline().split()[3].decode())
PY
}
# Gives the torva of $work/run a full-text index: FTS_DIR, an fts.conf, and
# a feed siteb of the groups $1 whose queue vorn indexes (fts_index); the
# local feed takes articles up to 10 MB.
fts_conf() {
  printf 'FTS_DIR %s\n' "$work/run/fts" >> "$work/run/torva.conf"
  mkdir -p "$work/run/fts"
  printf 'headers Subject:\nitem_words 200\n' > "$work/run/fts/fts.conf"
  printf 'site me\n  groups *\n  maxsize 10000000\nsite siteb\n  groups %s\n' "$1" > "$work/run/conf/newsfeeds.conf"
}
# Indexes siteb's flushed queue with `vorn siteb -fts` (its time printed),
# then starts the server again on the new index. vorn asks the master for
# the queue: a reader slave holds none.
fts_index() {
  mkdir -p "$work/vorn"
  printf 'MYNAME 127.0.0.1:%s\nWORKAREA %s\nLOGDIR %s\nFTS_DIR %s\n' "$master_port" "$work/run/work" "$work/vorn" \
    "$work/run/fts" > "$work/vorn/torva.conf"
  start=$(date +%s.%N)
  (cd "$work/vorn" && "$build/vorn" siteb -fts > /dev/null 2>&1)
  end=$(date +%s.%N)
  echo "vorn -fts indexed $1 articles in $(echo "$start $end" | awk '{ printf "%.1f", $2 - $1 }') s"
  if [ -n "$run_pid" ]; then
    stop_run
    start_run
  else
    kill "$torva_pid"
    wait "$torva_pid" 2>/dev/null
    start_torva
  fi
}
# figures NAME [WARM-UPS]: one line of figures for the lines "CODE SECONDS
# BYTES" of $work/times, and the slowest of the warm-ups' seconds (one a
# line) when their file is given.
figures() {
  awk -v name="$1" -v warm="${2:-}" '
    $1 != "200" { bad++ }
    { ms[NR] = $2 * 1000; bytes += $3 }
    END {
      # Sorted by insertion: NR is small.
      for (i = 2; i <= NR; i++) { v = ms[i]; j = i - 1; while (j > 0 && ms[j] > v) { ms[j + 1] = ms[j]; j-- } ms[j + 1] = v }
      printf "%s, %d requests (%d bytes each): median %.1f ms, 95th percentile %.1f ms, slowest %.1f ms", name, NR, bytes / NR, ms[int((NR + 1) / 2)], ms[int(NR * 0.95 + 0.5)], ms[NR]
      if (bad) printf ", %d not answered %s", bad, "200"
      if (warm != "") {
        n = 0; slowest = 0
        while ((getline s < warm) > 0) { n++; if (s * 1000 > slowest) slowest = s * 1000 }
        printf " (warm-ups: %d, slowest %.1f ms)", n, slowest
      }
      printf "\n"
    }' "$work/times"
}
# timed NAME QUERY [CURL OPTIONS]: GETs of the reader with QUERY to warm up,
# then $requests timed ones; the last page is left in $work/page. Three
# warm-ups, or one for each process of the default start when it has more
# (jorsil hands the readers round), so that no timed request is a process's
# first of the page, which loads what it keeps (a group's index, its
# overview file mapped); their slowest is shown beside the figures.
timed() {
  name="$1"
  query="$2"
  shift 2
  warm=3
  [ "${slave_n:-0}" -gt "$warm" ] && warm=$slave_n
  i=0
  while [ "$i" -lt "$warm" ]; do
    curl -s -o /dev/null -w '%{time_total}\n' "$@" "$url?$query"
    i=$((i + 1))
  done > "$work/warm"
  i=0
  while [ "$i" -lt "$requests" ]; do
    curl -s -o "$work/page" -w '%{http_code} %{time_total} %{size_download}\n' "$@" "$url?$query"
    i=$((i + 1))
  done > "$work/times"
  figures "$name" "$work/warm"
}
