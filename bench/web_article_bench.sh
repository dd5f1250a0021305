#!/bin/sh
# The web reader's article, part, search and post pages: a torva and
# lighttpd with torvaweb on free ports of 127.0.0.1 (laid out as the run
# command does). A group of 100,000 articles is streamed in with TAKETHIS
# and indexed by `vorn siteb -fts` (its time is printed), and one article
# of about 300 KB with three image parts is posted. Then, through curl, one
# after another: the page of the big article, each of its three parts, a
# results page of 30 hits over the index, and posts with a 5 MB upload
# (about 6.8 MB of base64). Prints the median, the 95th percentile and the
# slowest request of each in milliseconds.
#
# usage: bench/web_article_bench.sh [build directory] [articles]   (default build 100000)
set -u
build="$(cd "${1:-build}" && pwd)"
articles="${2:-100000}"
root="$(cd "$(dirname "$0")/.." && pwd)"
requests=50
bench=web_article_bench
. "$root/bench/web_setup.sh"
[ -x "$build/vorn" ] || { echo "$bench: $build/vorn is missing (build)" >&2; exit 2; }

news_port=$(free_port)
web_port=$(free_port)
torva_conf
# Room for a post with a 5 MB upload.
printf 'ITEM_MAX 10000000\n' >> "$work/run/torva.conf"
fts_conf bench.big
printf 'bench.big 0 1 y\nbench.pics 0 1 y\n' >> "$work/run/work/active.dat"
start_torva
/usr/bin/python3 "$root/bench/web_fill.py" article "$news_port" "$articles" "$(manager_password)" ||
  { echo "$bench: filling failed" >&2; exit 1; }
fts_index "$articles"
start_web
url="http://127.0.0.1:$web_port/cgi-bin/torvaweb"
item=$(group_high bench.pics)

echo "web reader through lighttpd, an index of $articles articles:"
timed "article page, 300 KB with three image parts" "cmd=article&group=bench.pics&item=$item"
for part in $(grep -o 'part=[0-9]*' "$work/page" | sort -u | cut -d= -f2); do
  timed "part $part" "cmd=article&group=bench.pics&item=$item&part=$part"
done
timed "results page, 30 hits" "cmd=r_search&key=common&from=1&to=30"
grep -q 'articles hold common' "$work/page" || echo "$bench: the results page shows no hits" >&2

# Posts with a 5 MB upload, with the form token as a browser sends it.
head -c 5242880 /dev/urandom > "$work/upload.png"
i=0
while [ "$i" -lt 10 ]; do
  curl -s -o "$work/page" -H 'Expect:' -b "torvaweb_form=$secret" -F cmd=post -F "csrf=$secret" \
    -F from=bench@example.org -F "subject=upload $i" -F group=bench.pics -F message=attached \
    -F "attach=@$work/upload.png;type=image/png" -w '%{http_code} %{time_total} %{size_upload}\n' "$url"
  grep -q 'Your article was posted' "$work/page" || echo "$bench: a post was not taken" >&2
  i=$((i + 1))
done > "$work/times"
figures "post with a 5 MB upload"
