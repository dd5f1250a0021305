// The streaming peer of the ingest benchmarks: one connection that offers
// articles with CHECK and sends a TAKETHIS for each one wanted, with at
// most `window` commands awaiting their answers. Header-only; include it
// after bench_server.h.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct bench_stream_result {
  long stored = 0, refused = 0, unexpected = 0;
  double bytes = 0;    // article text stored
  double seconds = 0;  // from the first CHECK to the last answer
  bool ok = false;     // every article was answered
};

// Greets, asks MODE STREAM and streams `articles` articles, text(i) (wire
// form with its dot line, made when it is sent) under the message-id id(i).
// On a connected fd.
inline bench_stream_result bench_stream(int fd, int articles, const std::function<std::string(int)>& text,
                                        const std::function<std::string(int)>& id, int window) {
  bench_stream_result r;
  char buf[65536];
  std::string head;
  send(fd, "MODE STREAM\r\n", 13, MSG_NOSIGNAL);
  while (std::count(head.begin(), head.end(), '\n') < 2) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return r;
    head.append(buf, size_t(n));
  }
  if (head.find("203 ") == std::string::npos) {
    std::fprintf(stderr, "no streaming: %s", head.c_str());
    return r;
  }
  std::string out, in;
  size_t out_pos = 0;
  std::deque<int> waiting;  // per command: >= 0 CHECK of i, < 0 TAKETHIS of -1 - i
  std::deque<size_t> sizes;  // per TAKETHIS awaiting its answer: the text's size
  auto t0 = std::chrono::steady_clock::now();
  int next = 0;
  long answered = 0;
  while (answered < articles) {
    while (int(waiting.size()) < window && next < articles) {
      out += "CHECK " + id(next) + "\r\n";
      waiting.push_back(next++);
    }
    pollfd p{fd, short(POLLIN | (out_pos < out.size() ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0) {
      std::fprintf(stderr, "stalled after %ld answers\n", answered);
      break;
    }
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd, out.data() + out_pos, out.size() - out_pos, MSG_NOSIGNAL);
      if (n > 0) out_pos += size_t(n);
      if (out_pos == out.size()) {
        out.clear();
        out_pos = 0;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        std::fprintf(stderr, "server closed after %ld answers\n", answered);
        break;
      }
      in.append(buf, size_t(n));
      size_t start = 0;
      for (size_t nl; (nl = in.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (waiting.empty()) {
          r.unexpected++;
          continue;
        }
        int what = waiting.front();
        waiting.pop_front();
        const char* line = in.data() + start;
        if (what >= 0) {
          if (std::strncmp(line, "238 ", 4) == 0) {
            std::string t = text(what);
            out += "TAKETHIS " + id(what) + "\r\n" + t;
            waiting.push_back(-1 - what);
            sizes.push_back(t.size());
          } else {
            r.refused++;
            answered++;
          }
        } else {
          size_t size = sizes.front();
          sizes.pop_front();
          if (std::strncmp(line, "239 ", 4) == 0) {
            r.stored++;
            r.bytes += double(size);
          } else {
            r.refused++;
            if (r.refused < 5) std::fprintf(stderr, "refused: %.*s", int(nl - start + 1), line);
          }
          answered++;
        }
      }
      in.erase(0, start);
    }
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.ok = answered == articles;
  return r;
}

// The same for texts made beforehand.
inline bench_stream_result bench_stream(int fd, const std::vector<std::string>& texts,
                                        const std::function<std::string(int)>& id, int window) {
  return bench_stream(
      fd, int(texts.size()), [&](int i) { return texts[size_t(i)]; }, id, window);
}

// Now as a Date header value ("Thu, 24 Dec 2026 22:00:00 GMT").
inline std::string bench_date_now() {
  char buf[64];
  time_t t = time(nullptr);
  struct tm gm {};
  gmtime_r(&t, &gm);
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &gm);
  return buf;
}

// An article of about `bytes` bytes in wire form with its dot line, in one
// of ten groups bench.group0..9 (by i), under the message-id id.
inline std::string bench_article(int i, size_t bytes, const std::string& date,
                                 const std::string& id) {
  // Each article has its own sender and body, so the spam filter finds no
  // duplicates.
  std::string a = "Path: peer.test!not-for-mail\r\nFrom: bench <bench" + std::to_string(i) +
                  "@ingest.test>\r\nNewsgroups: bench.group" + std::to_string(i % 10) +
                  "\r\nSubject: article " + std::to_string(i) + "\r\nMessage-ID: " + id +
                  "\r\nDate: " + date + "\r\n\r\nArticle " + std::to_string(i) + " of the bench.\r\n";
  static const char* words = "The quick brown fox jumps over the lazy dog while the feed goes on.";
  while (a.size() < bytes) a += std::string(words) + "\r\n";
  return a + ".\r\n";
}
