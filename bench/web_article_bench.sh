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
run="$work/run"
torva_conf
# Room for a post with a 5 MB upload; the index vorn writes.
printf 'ITEM_MAX 10000000\nFTS_DIR %s\n' "$run/fts" >> "$run/torva.conf"
mkdir -p "$run/fts"
printf 'headers Subject:\nitem_words 200\n' > "$run/fts/fts.conf"
printf 'site me\n  groups *\n  maxsize 10000000\nsite siteb\n  groups bench.big\n' > "$run/conf/newsfeeds.conf"
printf 'bench.big 0 1 y\nbench.pics 0 1 y\n' >> "$run/work/active.dat"

start_torva

# Streams the articles in (TAKETHIS in batches, every answer read), then the
# picture article; flushes siteb's queue for vorn.
password=$(awk '{ print $1; exit }' "$run/work/kestrick.pass")
/usr/bin/python3 - "$news_port" "$articles" "$password" <<'PY' || { echo "$bench: filling failed" >&2; exit 1; }
import base64, os, socket, sys, time
port, total, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
f = s.makefile("rb")
f.readline()
s.sendall(b"MODE STREAM\r\n")
f.readline()
date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())
words = ["apple", "banana", "cherry", "damson", "elder", "fig", "grape", "hazel"]
def take(mid, group, subject, extra, body):
    head = ("From: poster@example.org (Poster)\r\nNewsgroups: %s\r\nSubject: %s\r\n"
            "Message-ID: %s\r\nDate: %s\r\nPath: bench!not-for-mail\r\n%s" % (group, subject, mid, date, extra))
    return ("TAKETHIS %s\r\n%s\r\n%s.\r\n" % (mid, head, body)).encode()
work = []
for n in range(1, total + 1):
    body = "common words of article %d: %s %s\r\n" % (n, words[n % 8], words[n * 3 % 8])
    work.append(take("<b%d@bench>" % n, "bench.big", "topic %d %s" % (n, words[n % 8]), "", body))
parts = ""
for k in range(1, 4):
    data = base64.encodebytes(os.urandom(75000)).decode().replace("\n", "\r\n")
    parts += ("--XyZ\r\nContent-Type: image/png; name=\"p%d.png\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n%s" % (k, data))
body = "--XyZ\r\nContent-Type: text/plain\r\n\r\nthree pictures\r\n" + parts + "--XyZ--\r\n"
work.append(take("<pics@bench>", "bench.pics", "three pictures",
                 "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XyZ\"\r\n", body))
bad = 0
for start in range(0, len(work), 500):
    batch = work[start:start + 500]
    s.sendall(b"".join(batch))
    for _ in batch:
        if not f.readline().startswith(b"239"):
            bad += 1
s.sendall(("flushsite siteb %s\r\n" % password).encode())
flushed = f.readline()
s.sendall(b"QUIT\r\n")
if bad or not flushed.startswith(b"280"):
    print("%d articles refused; flushsite: %r" % (bad, flushed), file=sys.stderr)
    sys.exit(1)
PY

# vorn indexes the queue; the server then starts again on the new index.
mkdir -p "$work/vorn"
printf 'MYNAME 127.0.0.1:%s\nWORKAREA %s\nLOGDIR %s\nFTS_DIR %s\n' "$news_port" "$run/work" "$work/vorn" \
  "$run/fts" > "$work/vorn/torva.conf"
start=$(date +%s.%N)
(cd "$work/vorn" && "$build/vorn" siteb -fts > /dev/null 2>&1)
end=$(date +%s.%N)
echo "vorn -fts indexed $articles articles in $(echo "$start $end" | awk '{ printf "%.1f", $2 - $1 }') s"
kill "$torva_pid"
wait "$torva_pid" 2>/dev/null
start_torva

start_web
url="http://127.0.0.1:$web_port/cgi-bin/torvaweb"

# figures NAME: the line of figures for the times in $work/times.
figures() {
  awk -v name="$1" '
    $1 != "200" { bad++ }
    { ms[NR] = $2 * 1000; bytes += $3 }
    END {
      for (i = 2; i <= NR; i++) { v = ms[i]; j = i - 1; while (j > 0 && ms[j] > v) { ms[j + 1] = ms[j]; j-- } ms[j + 1] = v }
      printf "%s, %d requests (%d bytes each): median %.1f ms, 95th percentile %.1f ms, slowest %.1f ms", name, NR, bytes / NR, ms[int((NR + 1) / 2)], ms[int(NR * 0.95 + 0.5)], ms[NR]
      if (bad) printf ", %d not answered 200", bad
      printf "\n"
    }' "$work/times"
}
# run NAME QUERY: times GETs of the query.
run() {
  for i in 1 2 3; do curl -s -o /dev/null "$url?$2"; done
  i=0
  while [ "$i" -lt "$requests" ]; do
    curl -s -o "$work/page" -w '%{http_code} %{time_total} %{size_download}\n' "$url?$2"
    i=$((i + 1))
  done > "$work/times"
  figures "$1"
}

item=$(printf 'GROUP bench.pics\r\nQUIT\r\n' | /usr/bin/python3 -c '
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
f = s.makefile("rb"); f.readline()
s.sendall(b"GROUP bench.pics\r\n"); print(f.readline().split()[3].decode())' "$news_port")

echo "web reader through lighttpd, an index of $articles articles:"
run "article page, 300 KB with three image parts" "cmd=article&group=bench.pics&item=$item"
for part in $(grep -o 'part=[0-9]*' "$work/page" | sort -u | cut -d= -f2); do
  run "part $part" "cmd=article&group=bench.pics&item=$item&part=$part"
done
run "results page, 30 hits" "cmd=r_search&key=common&from=1&to=30"
grep -q 'articles hold common' "$work/page" || echo "$bench: the results page shows no hits" >&2

# Posts with a 5 MB upload, with the form token as a browser sends it.
head -c 5242880 /dev/urandom > "$work/upload.png"
token=00112233445566778899aabbccddeeff
i=0
while [ "$i" -lt 10 ]; do
  curl -s -o "$work/page" -H 'Expect:' -b "torvaweb_form=$token" -F cmd=post -F "csrf=$token" \
    -F from=bench@example.org -F "subject=upload $i" -F group=bench.pics -F message=attached \
    -F "attach=@$work/upload.png;type=image/png" -w '%{http_code} %{time_total} %{size_upload}\n' "$url"
  grep -q 'Your article was posted' "$work/page" || echo "$bench: a post was not taken" >&2
  i=$((i + 1))
done > "$work/times"
figures "post with a 5 MB upload"
