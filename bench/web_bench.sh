#!/bin/sh
# Every page of the web reader on a group of 10,000 articles served by a
# real torva: torva and lighttpd with torvaweb on free ports of 127.0.0.1
# (laid out as the run command does). bench.big gets its articles in
# threads of every size (one of 400), with a 60 KB FAQ among them, each
# reply quoting its parent; 100 small groups of one article and a picture
# article beside it (bench/web_fill.py reader); vorn indexes them for the
# full-text search. Then, through curl, one page after another, each asked
# $requests times after its warm-ups (three, or one for each process of
# the default start) and timed from connect to the last byte: the median,
# the 95th percentile and the slowest request in milliseconds, and the
# slowest warm-up. Each request starts the reader once, reads its ini file and
# (but for the form pages) talks to the news server.
#
# With "default" as the third argument the server is the default start as
# the run command makes it (scripts/run.sh: jorsil with the master and a
# reader slave per core, every command logged, the web reader it serves),
# its ports moved to free ones; the articles are fed from 127.0.0.2, which
# jorsil hands to the master, and the pages read through the slaves. With
# "one" (the default) one torva runs alone.
#
# usage: bench/web_bench.sh [build directory] [articles] [one|default]
#        (default build 10000 one)
set -u
build="$(cd "${1:-build}" && pwd)"
articles="${2:-10000}"
mode="${3:-one}"
case "$mode" in
  one | default) ;;
  *) echo "usage: bench/web_bench.sh [build directory] [articles] [one|default]" >&2; exit 2 ;;
esac
root="$(cd "$(dirname "$0")/.." && pwd)"
requests=50
bench=web_bench
. "$root/bench/web_setup.sh"
[ -x "$build/vorn" ] || { echo "$bench: $build/vorn is missing (build)" >&2; exit 2; }

news_port=$(free_port)
web_port=$(free_port)
if [ "$mode" = default ]; then run_conf; else torva_conf; fi
fts_conf "bench.*"
printf 'bench.big 0 1 y\nbench.pics 0 1 y\n' >> "$work/run/work/active.dat"
small_groups
# bob logs in with the password "secret"; everyone reads. The default
# start's own rules do the same and take feeds from 127.0.0.2.
if [ "$mode" = default ]; then
  feed_from=127.0.0.2
else
  printf '127.0.0.1:rp:$lookup$::*\n127.0.0.1:rpi:::*\n' > "$work/run/conf/access.conf"
  feed_from=127.0.0.1
fi
printf 'bob:$11234.677341:none::Bob:readers\n' > "$work/run/conf/users.dat"
if [ "$mode" = default ]; then start_run; else start_torva; fi
WEB_FILL_FROM=$feed_from /usr/bin/python3 "$root/bench/web_fill.py" reader "$news_port" "$articles" "$(manager_password)" ||
  { echo "$bench: filling failed" >&2; exit 1; }
fts_index "$articles"
start_web
url="http://127.0.0.1:$web_port/cgi-bin/torvaweb"

bench_user
session="torvaweb_session=$secret"
form="torvaweb_form=$secret"

high=$(group_high bench.big)
pics=$(group_high bench.pics)
# The newest article of the thread of 400 and the FAQ, by their message-ids.
number_of() {
  /usr/bin/python3 - "$news_port" "$1" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb")
f.readline()
s.sendall(b"GROUP bench.big\r\nXOVER 1-\r\n")
f.readline()
f.readline()
number = 0
while True:
    line = f.readline()
    if line == b".\r\n":
        break
    fields = line.decode(errors="replace").split("\t")
    if sys.argv[2] in (fields[4], fields[1]):
        number = int(fields[0])
print(number)
PY
}
big=$(number_of "<t0.399@bench>")
faq=$(number_of "Frequently asked questions about the news server")
# rows: the item links of the last page.
rows() { grep -o 'cmd=article&amp;group=[^&]*&amp;item=[0-9]*&amp;utag' "$work/page" | sort -u | wc -l; }

if [ "$mode" = default ]; then
  echo "web reader through lighttpd, the default start ($slave_n processes under jorsil), a group of $articles articles (last number $high):"
else
  echo "web reader through lighttpd, one torva, a group of $articles articles (last number $high):"
fi
timed "top page" ""
timed "login form" "cmd=login"
timed "group hierarchy" "cmd=listall"
timed "groups found by name" "cmd_grpsearch=1&wild=bench.g0"
timed "user page, 100 subscriptions" "cmd=user&utag=bench+x" -b "$session"
timed "preferences" "cmd=f_config&utag=bench+x" -b "$session"
timed "item list, newest 30" "cmd=xover&group=bench.big"
echo "  ($(rows) rows)"
timed "item list, 30 from the middle" "cmd=xover&group=bench.big&from=$((high / 2))"
timed "item list, 1000 items" "cmd=xover&group=bench.big&max=1000"
echo "  ($(rows) rows)"
timed "related items of an article in the thread of 400" "cmd=xover&group=bench.big&related=$big"
echo "  ($(rows) rows)"
timed "article page" "cmd=article&group=bench.big&item=$big"
timed "article page, the 60 KB FAQ" "cmd=article&group=bench.big&item=$faq"
timed "article page, a picture" "cmd=article&group=bench.pics&item=$pics"
part=$(grep -o 'part=[0-9]*' "$work/page" | head -1 | cut -d= -f2)
timed "article part, the picture" "cmd=article&group=bench.pics&item=$pics&part=$part"
timed "article not on the server" "cmd=article&group=bench.big&item=$((high + 100))"
timed "group not on the server" "cmd=xover&group=bench.none"
timed "post form" "cmd=post&group=bench.big"
timed "follow-up form" "cmd=follow&group=bench.big&item=$big"
timed "header search form" "cmd=f_find&group=bench.big"
timed "header search, a subject word" "cmd=r_find&group=bench.big&key=printer"
echo "  ($(rows) rows)"
timed "full-text search form" "cmd=f_search"
timed "full-text results, 30 hits" "cmd=r_search&key=kernel+driver&from=1&to=30"
grep -q 'articles hold' "$work/page" || echo "$bench: the results page shows no hits" >&2

# The forms sent: a login (AUTHINFO at the server), a post without a
# subject, and posts.
# posted NAME FIELDS...: $requests POSTs of the form fields (each with a
# login form number of its own: a login form is taken once).
posted() {
  name="$1"
  shift
  i=0
  while [ "$i" -lt "$requests" ]; do
    curl -s -o "$work/page" -H 'Expect:' -b "$form" -F "csrf=$secret" -F "loginid=$((i + 2))" "$@" \
      -w '%{http_code} %{time_total} %{size_download}\n' "$url"
    i=$((i + 1))
  done > "$work/times"
  figures "$name"
}
posted "login, sent" -F cmd=login -F user=bob -F pass=secret
grep -q 'Groups of bob' "$work/page" || echo "$bench: the login was refused" >&2
posted "post, a field missing" -F cmd=post -F group=bench.big -F from=bench@example.org -F message=text
posted "post, sent" -F cmd=post -F group=bench.big -F from=bench@example.org -F "subject=from the bench" \
  -F "message=a short article"
grep -q 'Your article was posted' "$work/page" || echo "$bench: a post was not taken" >&2
