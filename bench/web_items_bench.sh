#!/bin/sh
# The web reader's user and item list pages on a big spool: a torva and
# lighttpd with torvaweb on free ports of 127.0.0.1 (laid out as the run
# command does); a group of 100,000 articles (every fourth a reply) and 100
# small groups are streamed in with TAKETHIS, the big group opened by a
# reader early on so that its overview is kept as articles arrive (as in any
# group people read). Then, through curl, one after
# another: the user page of a logged-in user with 100 subscriptions (100
# GROUP commands, sent in windows, and one profile rewrite), the newest item list page of
# 30 items, and the related items of one article (xtfind over the group's
# 100,000 overview lines). Prints the median, the 95th percentile and the
# slowest request of each in milliseconds.
#
# usage: bench/web_items_bench.sh [build directory] [articles]   (default build 100000)
set -u
build="$(cd "${1:-build}" && pwd)"
articles="${2:-100000}"
root="$(cd "$(dirname "$0")/.." && pwd)"
requests=50
bench=web_items_bench
. "$root/bench/web_setup.sh"

news_port=$(free_port)
web_port=$(free_port)
torva_conf
echo "bench.big 0 1 y" >> "$work/run/work/active.dat"
small_groups
start_torva

/usr/bin/python3 "$root/bench/web_fill.py" items "$news_port" "$articles" ||
  { echo "$bench: filling failed" >&2; exit 1; }

start_web

bench_user
url="http://127.0.0.1:$web_port/cgi-bin/torvaweb"
high=$(group_high bench.big)
# rows: the item rows of the last page.
rows() { grep -o 'cmd=article&amp;group=[^&]*&amp;item=[0-9]*&amp;utag' "$work/page" | sort -u | wc -l; }

echo "web reader through lighttpd, a group of $articles articles (last number $high):"
timed "user page, 100 subscriptions" "cmd=user&utag=bench+x" -b "torvaweb_session=$secret"
timed "item list, 30 items" "cmd=xover&group=bench.big&max=30" -b "torvaweb_session=$secret"
echo "  ($(rows) rows)"
timed "related items of one article" "cmd=xover&group=bench.big&related=$((high - 4))" -b "torvaweb_session=$secret"
echo "  ($(rows) rows)"

# The server's share of the related search: the xtfind the reader sends,
# timed on one NNTP connection.
/usr/bin/python3 - "$news_port" "$((high - 4))" <<'PY'
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()
s.sendall(b"GROUP bench.big\r\n")
f.readline()
times = []
for _ in range(10):
    start = time.monotonic()
    s.sendall(("xtfind 1- topic+%d <bench.big.%d@bench>\r\n" % (n, n)).encode())
    f.readline()
    while f.readline() != b".\r\n":
        pass
    times.append((time.monotonic() - start) * 1000)
times.sort()
print("xtfind over the group's overview on one connection, 10 runs: median %.1f ms, slowest %.1f ms"
      % (times[5], times[-1]))
PY
