#!/usr/bin/python3
"""Fills a torva on 127.0.0.1 with the articles of the web reader's
benchmarks, streamed in with TAKETHIS in batches of 500, every answer read.
Exits 1 when an article was refused.

  web_fill.py reader PORT ARTICLES PASSWORD
      web_bench's spool: bench.big with ARTICLES articles in threads of
      every size (one of 400), subjects of 2 to 20 words, replies quoting
      their parent, among them a 60 KB FAQ; one article in each of
      bench.g001 .. bench.g100; a picture article in bench.pics; then
      siteb's queue flushed for vorn (PASSWORD is the manager password).
  web_fill.py items PORT ARTICLES
      web_items_bench's spool: bench.big with ARTICLES articles, every
      fourth a reply to the one before, and one in each of bench.g001 ..
      bench.g100.
  web_fill.py article PORT ARTICLES PASSWORD
      web_article_bench's spool: bench.big with ARTICLES one-line
      articles, a 300 KB article with three image parts in bench.pics, and
      siteb's queue flushed.

In reader and items, a reader opens bench.big after the first batch, as
readers of a group do: from then on the server keeps its overview as
articles arrive.

The feed connects from the address in WEB_FILL_FROM (default 127.0.0.1):
the default start takes feeds from 127.0.0.2, and hands them to its master.
"""
import base64
import os
import random
import socket
import sys
import time

DATE = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime())


class feed:
    def __init__(self, port):
        self.port = port
        source = (os.environ.get("WEB_FILL_FROM", "127.0.0.1"), 0)
        self.sock = socket.create_connection(("127.0.0.1", port), source_address=source)
        self.reply = self.sock.makefile("rb")
        self.reply.readline()
        self.ask("MODE STREAM")
        self.work = []
        self.refused = 0
        self.batches = 0
        self.read_early = None  # the group a reader opens after the first batch

    def ask(self, line):
        self.sock.sendall((line + "\r\n").encode())
        return self.reply.readline().decode(errors="replace")

    def take(self, mid, group, subject, body, extra="", poster="poster@example.org (Poster)"):
        head = ("From: %s\r\nNewsgroups: %s\r\nSubject: %s\r\nMessage-ID: %s\r\nDate: %s\r\n"
                "Path: bench!not-for-mail\r\n%s" % (poster, group, subject, mid, DATE, extra))
        lines = [("." + l if l.startswith(".") else l) for l in body.split("\r\n")]
        self.work.append(("TAKETHIS %s\r\n%s\r\n%s.\r\n" % (mid, head, "\r\n".join(lines))).encode())
        if len(self.work) >= 500:
            self.send()

    def send(self):
        batch, self.work = self.work, []
        self.sock.sendall(b"".join(batch))
        for _ in batch:
            if not self.reply.readline().startswith(b"239"):
                self.refused += 1
        self.batches += 1
        if self.batches == 1 and self.read_early:
            read_group(self.port, self.read_early)

    def finish(self, flush_site=None, password=None):
        if self.work:
            self.send()
        ok = True
        if flush_site:
            status = self.ask("flushsite %s %s" % (flush_site, password))
            if not status.startswith("280"):
                print("flushsite: %r" % status, file=sys.stderr)
                ok = False
        self.ask("QUIT")
        if self.refused:
            print("%d articles refused" % self.refused, file=sys.stderr)
        return ok and not self.refused


def read_group(port, group):
    """Opens the group and reads a few overview lines, as a reader does."""
    s = socket.create_connection(("127.0.0.1", port))
    f = s.makefile("rb")
    f.readline()
    s.sendall(("GROUP %s\r\nXOVER 1-10\r\n" % group).encode())
    f.readline()
    if f.readline().startswith(b"224"):
        while f.readline() != b".\r\n":
            pass
    s.sendall(b"QUIT\r\n")
    s.close()


def small_groups(out):
    for g in range(1, 101):
        out.take("<bench.g%03d.0@bench>" % g, "bench.g%03d" % g, "hello %d" % g, "hello\r\n")


def picture_article(out, parts, size):
    body = "--XyZ\r\nContent-Type: text/plain\r\n\r\n%d pictures\r\n" % parts
    for k in range(1, parts + 1):
        data = base64.encodebytes(os.urandom(size)).decode().replace("\n", "\r\n")
        body += ("--XyZ\r\nContent-Type: image/png; name=\"p%d.png\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n%s" % (k, data))
    body += "--XyZ--\r\n"
    out.take("<pics@bench>", "bench.pics", "%d pictures" % parts, body,
             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XyZ\"\r\n")


WORDS = ("news server reader group thread article posting answer question release kernel "
         "driver printer network upgrade problem solution config mirror archive backup spool "
         "history overview filter feed peer expire cancel control mail gateway search index "
         "window screen phone browser template cookie session login").split()
NAMES = ["Alice Archer", "Bob Baker", "Carol Cooper", "Dave Dyer", "Erin Ellis", "Frank Fisher",
         "Grace Gray", "Heidi Hunt", "Ivan Irwin", "Judy Jones"]


def wrapped(rng, lines):
    out = []
    for _ in range(lines):
        out.append(" ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 12))))
    return out


def reader_spool(port, total, password):
    """Threads arrive interleaved in time, as in a group people write to."""
    rng = random.Random(7)
    threads, count = [], 0
    while count < total:
        size = 400 if not threads else min(1 + int(rng.expovariate(1 / 4.0)), 60)
        size = min(size, total - count)
        threads.append(size)
        count += size
    arrivals = []
    for t, size in enumerate(threads):
        start = rng.uniform(0, total)
        at = start
        for k in range(size):
            arrivals.append((at, t, k))
            at += rng.expovariate(1 / 20.0)
    arrivals.sort()
    out = feed(port)
    out.read_early = "bench.big"
    subjects, mids, refs, texts = {}, {}, {}, {}
    faq = arrivals[len(arrivals) // 3][1:]
    for n, (_, t, k) in enumerate(arrivals, 1):
        mid = "<t%d.%d@bench>" % (t, k)
        name = rng.choice(NAMES)
        poster = "%s <%s@example.org>" % (name, name.split()[0].lower())
        text = wrapped(rng, rng.randint(2, 25))
        if k == 0:
            words = rng.randint(2, 20)
            subjects[t] = " ".join(rng.choice(WORDS) for _ in range(words))
            subject, extra, ref = subjects[t], "", ""
        else:
            parent = rng.randrange(k)
            up = refs[(t, parent)].split()
            ref = " ".join((up + [mids[(t, parent)]])[-8:])
            subject, extra = "Re: " + subjects[t], "References: %s\r\n" % ref
            text = ["%s wrote:" % name] + ["> " + l for l in texts[(t, parent)][:6]] + [""] + text
        if (t, k) == faq:
            subject = "Frequently asked questions about the news server"
            text = ["Question %d: %s?\r\n%s" % (q, " ".join(wrapped(rng, 1)), "\r\n".join(wrapped(rng, 8)))
                    for q in range(1, 90)]
        mids[(t, k)], refs[(t, k)], texts[(t, k)] = mid, ref, text
        out.take(mid, "bench.big", subject, "\r\n".join(text + ["-- ", name]) + "\r\n", extra, poster)
    small_groups(out)
    picture_article(out, 1, 30000)
    return out.finish("siteb", password)


def items_spool(port, total):
    out = feed(port)
    out.read_early = "bench.big"
    small_groups(out)
    for n in range(1, total + 1):
        if n % 4 == 0:
            out.take("<bench.big.%d@bench>" % n, "bench.big", "Re: topic %d" % (n - 1), "line of article %d\r\n" % n,
                     "Lines: 1\r\nReferences: <bench.big.%d@bench>\r\n" % (n - 1),
                     "poster%d@example.org (Poster %d)" % (n % 97, n % 97))
        else:
            out.take("<bench.big.%d@bench>" % n, "bench.big", "topic %d" % n, "line of article %d\r\n" % n,
                     "Lines: 1\r\n", "poster%d@example.org (Poster %d)" % (n % 97, n % 97))
    return out.finish()


def article_spool(port, total, password):
    words = ["apple", "banana", "cherry", "damson", "elder", "fig", "grape", "hazel"]
    out = feed(port)
    for n in range(1, total + 1):
        body = "common words of article %d: %s %s\r\n" % (n, words[n % 8], words[n * 3 % 8])
        out.take("<b%d@bench>" % n, "bench.big", "topic %d %s" % (n, words[n % 8]), body)
    picture_article(out, 3, 75000)
    return out.finish("siteb", password)


def main():
    args = sys.argv[1:]
    if len(args) == 4 and args[0] == "reader":
        ok = reader_spool(int(args[1]), int(args[2]), args[3])
    elif len(args) == 3 and args[0] == "items":
        ok = items_spool(int(args[1]), int(args[2]))
    elif len(args) == 4 and args[0] == "article":
        ok = article_spool(int(args[1]), int(args[2]), args[3])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
