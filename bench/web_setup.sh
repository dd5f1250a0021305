# Sourced by the web reader's benchmarks (after they set build, root and
# bench, their name): checks the programs, makes the work directory that
# finish removes with the servers it stopped, and gives free_port,
# wait_port, torva_conf, start_torva and start_web. Everything runs on 127.0.0.1 only.
for program in "$build/torva" "$build/torvaweb" /usr/sbin/lighttpd /usr/bin/curl /usr/bin/python3; do
  [ -x "$program" ] || { echo "$bench: $program is missing (build, and scripts/deps.sh)" >&2; exit 2; }
done
work="$(mktemp -d)"
torva_pid=""
web_pid=""
finish() {
  [ -z "$web_pid" ] || kill "$web_pid" 2>/dev/null
  [ -z "$torva_pid" ] || kill "$torva_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 1' INT TERM

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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
# Lays out a torva in $work/run (as the run command does) listening on
# $news_port, without the per-command log lines.
torva_conf() {
  sh "$root/scripts/quickstart_conf.sh" "$work/run" > /dev/null || exit 1
  sed -e "s/^PORT .*/PORT $news_port/" -e "s/^LOG_NNTP .*/LOG_NNTP false/" "$work/run/torva.conf" \
    > "$work/run/torva.conf.new" && mv "$work/run/torva.conf.new" "$work/run/torva.conf"
}
# Starts the torva of $work/run and waits for its port.
start_torva() {
  (cd "$work/run" && exec "$build/torva" "$work/run/torva.conf" > /dev/null 2>&1) &
  torva_pid=$!
  wait_port "$news_port" || { echo "$bench: torva did not start" >&2; exit 1; }
}
# Lays out the reader in $work/web against the torva on $news_port and
# starts lighttpd on $web_port.
start_web() {
  sh "$root/scripts/web_conf.sh" "$work/web" "$web_port" "127.0.0.1:$news_port" "$build/torvaweb" \
    "$root/web/templates" || exit 1
  /usr/sbin/lighttpd -D -f "$work/web/lighttpd.conf" > /dev/null 2>&1 &
  web_pid=$!
  wait_port "$web_port" || { echo "$bench: lighttpd did not start" >&2; exit 1; }
}
