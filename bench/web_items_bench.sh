#!/bin/sh
# The web reader's user and item list pages on a big spool: a torva and
# lighttpd with torvaweb on free ports of 127.0.0.1 (laid out as the run
# command does); a group of 100,000 articles (every fourth a reply) and 100
# small groups are streamed in with TAKETHIS, the big group opened by a
# reader early on so that its overview is kept as articles arrive (as in any
# group people read). Then, through curl, one after
# another: the user page of a logged-in user with 100 subscriptions (100
# GROUP round trips and one profile rewrite), the newest item list page of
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
{
  echo "bench.big 0 1 y"
  i=1
  while [ "$i" -le 100 ]; do printf 'bench.g%03d 0 1 y\n' "$i"; i=$((i + 1)); done
} >> "$work/run/work/active.dat"
start_torva

# Streams the articles in: TAKETHIS in batches, every answer read.
/usr/bin/python3 - "$news_port" "$articles" <<'PY' || { echo "web_items_bench: filling failed" >&2; exit 1; }
import socket, sys, time
port, total = int(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()
s.sendall(b"MODE STREAM\r\n")
f.readline()
date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())
def article(group, n, subject, refs):
    mid = "<%s.%d@bench>" % (group, n)
    head = ("From: poster%d@example.org (Poster %d)\r\nNewsgroups: %s\r\nSubject: %s\r\n"
            "Message-ID: %s\r\nDate: %s\r\nPath: bench!not-for-mail\r\nLines: 1\r\n" %
            (n % 97, n % 97, group, subject, mid, date))
    if refs:
        head += "References: %s\r\n" % refs
    return ("TAKETHIS %s\r\n%s\r\nline of article %d\r\n.\r\n" % (mid, head, n)).encode()
work = [article("bench.g%03d" % g, 0, "hello %d" % g, "") for g in range(1, 101)]
for n in range(1, total + 1):
    if n % 4 == 0:
        work.append(article("bench.big", n, "Re: topic %d" % (n - 1), "<bench.big.%d@bench>" % (n - 1)))
    else:
        work.append(article("bench.big", n, "topic %d" % n, ""))
bad = 0
for start in range(0, len(work), 500):
    batch = work[start:start + 500]
    s.sendall(b"".join(batch))
    for _ in batch:
        if not f.readline().startswith(b"239"):
            bad += 1
    if start == 0:
        # A reader opens the group early, as readers do: from then on the
        # server keeps its overview as articles arrive.
        r = socket.create_connection(("127.0.0.1", port))
        rf = r.makefile("rb")
        rf.readline()
        r.sendall(b"GROUP bench.big\r\nXOVER 1-10\r\n")
        rf.readline()
        if rf.readline().startswith(b"224"):
            while rf.readline() != b".\r\n":
                pass
        r.sendall(b"QUIT\r\n")
        r.close()
s.sendall(b"QUIT\r\n")
if bad:
    print("web_items_bench: %d articles refused" % bad, file=sys.stderr)
    sys.exit(1)
PY

start_web

# A logged-in user "bench x" with 100 subscriptions.
secret=00112233445566778899aabbccddeeff
mkdir -p "$work/web/profiles/be"
{
  printf 'cookie %s\nloginid 1\nremote_addr 127.0.0.1\nlogin_time %s\ntag bench x\ncsrf %s\n' \
    "$secret" "$(date +%s)" "$secret"
  i=1
  while [ "$i" -le 100 ]; do printf 'group bench.g%03d 1 0 0\n' "$i"; i=$((i + 1)); done
} > "$work/web/profiles/be/bench_x.dat"

url="http://127.0.0.1:$web_port/cgi-bin/torvaweb"
high=$(printf 'GROUP bench.big\r\nQUIT\r\n' | /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb"); f.readline()
s.sendall(b"GROUP bench.big\r\n"); print(f.readline().split()[3].decode())' "$news_port")

# run NAME QUERY: times the requests, prints one line of figures.
run() {
  for i in 1 2 3; do curl -s -o /dev/null -b "torvaweb_session=$secret" "$url?$2"; done
  i=0
  while [ "$i" -lt "$requests" ]; do
    curl -s -o "$work/page" -b "torvaweb_session=$secret" -w '%{http_code} %{time_total}\n' "$url?$2"
    i=$((i + 1))
  done > "$work/times"
  rows=$(grep -c '<tr><td>' "$work/page")
  awk -v name="$1" -v rows="$rows" '
    $1 != "200" { bad++ }
    { ms[NR] = $2 * 1000 }
    END {
      for (i = 2; i <= NR; i++) { v = ms[i]; j = i - 1; while (j > 0 && ms[j] > v) { ms[j + 1] = ms[j]; j-- } ms[j + 1] = v }
      printf "%s, %d requests (%d rows): median %.1f ms, 95th percentile %.1f ms, slowest %.1f ms", name, NR, rows, ms[int(NR / 2)], ms[int(NR * 0.95)], ms[NR]
      if (bad) printf ", %d not answered 200", bad
      printf "\n"
    }' "$work/times"
}

echo "web reader through lighttpd, a group of $articles articles (last number $high):"
run "user page, 100 subscriptions" "cmd=user&utag=bench+x"
run "item list, 30 items" "cmd=xover&group=bench.big&max=30"
run "related items of one article" "cmd=xover&group=bench.big&related=$((high - 4))"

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
