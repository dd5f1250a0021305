#!/bin/sh
# The web reader's cost per request: a torva and lighttpd with torvaweb on
# free ports of 127.0.0.1 (laid out as the run command does), then 200
# requests of the top page one after another through curl, each timed from
# connect to the last byte. Prints the median, the 95th percentile and the
# slowest request in milliseconds. Each request starts the reader once,
# reads its ini file and connects to the news server.
#
# usage: bench/web_bench.sh [build directory]   (default build)
set -u
build="$(cd "${1:-build}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
requests=200
bench=web_bench
. "$root/bench/web_setup.sh"

news_port=$(free_port)
web_port=$(free_port)
torva_conf
start_torva
start_web

url="http://127.0.0.1:$web_port/cgi-bin/torvaweb"
for i in 1 2 3 4 5 6 7 8 9 10; do curl -s -o /dev/null "$url"; done
i=0
while [ "$i" -lt "$requests" ]; do
  curl -s -o /dev/null -w '%{http_code} %{time_total}\n' "$url"
  i=$((i + 1))
done > "$work/times"

awk -v n="$requests" '
  $1 != "200" { bad++ }
  { ms[NR] = $2 * 1000 }
  END {
    # Sorted by insertion: n is small.
    for (i = 2; i <= NR; i++) { v = ms[i]; j = i - 1; while (j > 0 && ms[j] > v) { ms[j + 1] = ms[j]; j-- } ms[j + 1] = v }
    printf "web reader top page through lighttpd, %d requests: median %.1f ms, 95th percentile %.1f ms, slowest %.1f ms", NR, ms[int(NR / 2)], ms[int(NR * 0.95)], ms[NR]
    if (bad) printf ", %d not answered 200", bad
    printf "\n"
  }' "$work/times"
