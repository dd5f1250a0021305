// A scripted upstream that answers as INN's reader side does, for the tests
// and benchmarks of fetching from a real upstream: a loopback listener and
// a thread per connection. It greets; until MODE READER it answers every
// reading command with "401 MODE-READER"; then it serves its groups:
// GROUP, STAT [n], NEXT, ARTICLE and HEAD [n|<id>], XOVER [range] (423 for
// a range without articles), LIST [ACTIVE], AUTHINFO (any login) and QUIT.
// Every reply leaves in three writes without TCP_NODELAY, as INN's replies
// arrive, so a client that delays its acknowledgements waits on each. It
// remembers the lines it was sent. With turn_us set, what it reads is
// answered only after that many microseconds, as a distant or busy server
// answers: a client that waits for each answer waits a turn per request,
// one that sends its requests ahead waits a turn per batch. With
// hold_articles set, a connection's first ARTICLE is answered only once
// that many ARTICLE requests have come (or after 3 s), and most_waiting
// tells how many requests ever waited at once: a client that waits for
// each answer never has more than one waiting.
// Header-only, no test framework; only 127.0.0.1 is used.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct inn_peer {
  // One group: its articles by number, in wire form (CR LF lines, dots
  // stuffed, without the final ".").
  struct group {
    std::string name;
    std::map<int, std::string> articles;
  };
  std::vector<group> groups;              // filled before start
  std::vector<std::string> list_extra;    // more LIST lines, as INN lists them
  int turn_us = 0;                        // delay before answering what was read
  int hold_articles = 0;                  // ARTICLE requests the first answer waits for
  std::atomic<int> most_waiting{0};       // ARTICLE requests ever waiting at once
  int port = 0;

  ~inn_peer() { stop(); }

  // Listens and serves; false when no port could be had.
  bool start() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    if (done.exchange(true)) return;
    if (acceptor.joinable()) acceptor.join();
    std::vector<std::thread> talking;
    {
      std::lock_guard<std::mutex> lock(m);
      talking.swap(talkers);
    }
    for (std::thread& t : talking) t.join();
    if (listener >= 0) close(listener);
    listener = -1;
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m);
    return received;
  }
  // The connection (1, 2, ... in the order they came) each line came on.
  std::vector<int> line_connections() {
    std::lock_guard<std::mutex> lock(m);
    return received_on;
  }
  int count(const std::string& line) {
    std::vector<std::string> all = lines();
    return int(std::count(all.begin(), all.end(), line));
  }
  int connections() const { return accepted.load(); }

 private:
  int listener = -1;
  std::atomic<bool> done{false};
  std::atomic<int> accepted{0};
  std::thread acceptor;
  std::mutex m;
  std::vector<std::thread> talkers;
  std::vector<std::string> received;
  std::vector<int> received_on;

  // Where a connection stands.
  struct session {
    bool reader = false;
    const group* g = nullptr;
    int current = 0;
  };

  void accept_loop() {
    while (!done) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int number = ++accepted;
      std::lock_guard<std::mutex> lock(m);
      talkers.emplace_back([this, fd, number] {
        talk(fd, number);
        close(fd);
      });
    }
  }

  // The reply in three writes: the peer's Nagle holds the second and third
  // until the first is acknowledged.
  static bool send_all(int fd, const std::string& text) {
    size_t third = text.size() / 3 + 1;
    for (size_t at = 0; at < text.size(); at += third) {
      std::string piece = text.substr(at, third);
      for (size_t sent = 0; sent < piece.size();) {
        ssize_t n = ::send(fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
      }
    }
    return true;
  }

  // Complete ARTICLE lines in what was read and not yet answered.
  static int articles_in(const std::string& in) {
    int n = 0;
    for (size_t at = 0, end; (end = in.find("\r\n", at)) != std::string::npos; at = end + 2)
      if (upper(in.substr(at, 8)) == "ARTICLE ") n++;
    return n;
  }

  // Reads more into in; false when the connection ended.
  bool read_more(int fd, std::string& in, int wait_ms) {
    char chunk[65536];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    in.append(chunk, size_t(n));
    return true;
  }

  // Before the first ARTICLE answer: waits for hold_articles of them.
  bool hold(int fd, std::string& in, const std::string& line, bool* held) {
    if (*held || hold_articles <= 0 || upper(line.substr(0, 8)) != "ARTICLE ") return true;
    *held = true;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done && 1 + articles_in(in) < hold_articles && std::chrono::steady_clock::now() < until)
      if (!read_more(fd, in, 50)) return false;
    return true;
  }

  void talk(int fd, int number) {
    if (!send_all(fd, "200 scripted.inn InterNetNews server ready (transit mode)\r\n")) return;
    session s;
    std::string in;
    bool held = false;
    while (!done) {
      size_t end;
      while ((end = in.find("\r\n")) != std::string::npos) {
        std::string line = in.substr(0, end);
        in.erase(0, end + 2);
        {
          std::lock_guard<std::mutex> lock(m);
          received.push_back(line);
          received_on.push_back(number);
        }
        if (!hold(fd, in, line, &held)) return;
        if (upper(line.substr(0, 8)) == "ARTICLE ") {
          int waiting = 1 + articles_in(in);
          for (int most = most_waiting; waiting > most && !most_waiting.compare_exchange_weak(most, waiting);) {
          }
        }
        std::string reply = answer(s, line);
        if (reply.empty() || !send_all(fd, reply)) return;
        if (reply.rfind("205 ", 0) == 0) return;
      }
      size_t before = in.size();
      if (!read_more(fd, in, 50)) return;
      if (turn_us > 0 && in.size() > before) std::this_thread::sleep_for(std::chrono::microseconds(turn_us));
    }
  }

  static std::string upper(std::string text) {
    for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  static std::string header_of(const std::string& article, const std::string& name) {
    size_t at = article.find(name + ": ");
    if (at == std::string::npos || at > article.find("\r\n\r\n")) return "";
    at += name.size() + 2;
    return article.substr(at, article.find("\r\n", at) - at);
  }
  static std::string id_of(const std::string& article) {
    std::string id = header_of(article, "Message-ID");
    return id.empty() ? "<none>" : id;
  }

  // "XOVER first-last", "XOVER first-", "XOVER n" or the current article.
  std::string overview(const session& s, const std::string& arg) {
    if (!s.g) return "412 No newsgroup selected\r\n";
    int first = s.current, last = s.current;
    if (!arg.empty()) {
      size_t dash = arg.find('-');
      first = std::atoi(arg.c_str());
      last = dash == std::string::npos ? first
             : dash + 1 < arg.size()   ? std::atoi(arg.c_str() + dash + 1)
                                       : INT32_MAX;
    }
    std::string lines;
    for (auto it = s.g->articles.lower_bound(first); it != s.g->articles.end() && it->first <= last; ++it) {
      const std::string& text = it->second;
      size_t body = text.find("\r\n\r\n");
      long line_count = 0;
      for (size_t at = body == std::string::npos ? text.size() : body + 4; (at = text.find("\r\n", at)) != std::string::npos;
           at += 2)
        line_count++;
      lines += std::to_string(it->first) + "\t" + header_of(text, "Subject") + "\t" + header_of(text, "From") + "\t" +
               header_of(text, "Date") + "\t" + id_of(text) + "\t" + header_of(text, "References") + "\t" +
               std::to_string(text.size()) + "\t" + std::to_string(line_count) + "\r\n";
    }
    if (lines.empty()) return "423 No articles in " + arg + "\r\n";
    return "224 Overview information follows\r\n" + lines + ".\r\n";
  }

  // The article an ARTICLE, HEAD or STAT argument names: by number in the
  // current group, by message-id in any group, or the current one.
  const std::string* find(session& s, const std::string& arg, int* number, std::string* miss) {
    if (!arg.empty() && arg[0] == '<') {
      for (const group& g : groups)
        for (auto& [n, text] : g.articles)
          if (id_of(text) == arg) {
            *number = 0;
            return &text;
          }
      *miss = "430 No such article\r\n";
      return nullptr;
    }
    if (!s.g) {
      *miss = "412 No newsgroup selected\r\n";
      return nullptr;
    }
    int n = arg.empty() ? s.current : std::atoi(arg.c_str());
    auto it = s.g->articles.find(n);
    if (it == s.g->articles.end()) {
      *miss = arg.empty() ? "420 No current article\r\n" : "423 No such article number " + arg + "\r\n";
      return nullptr;
    }
    s.current = n;
    *number = n;
    return &it->second;
  }

  std::string answer(session& s, const std::string& line) {
    std::string word = upper(line.substr(0, line.find(' ')));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (word == "QUIT") return "205 Bye!\r\n";
    if (word == "MODE" && upper(arg) == "READER") {
      s.reader = true;
      return "200 scripted.inn InterNetNews NNRP server ready (posting ok)\r\n";
    }
    if (word == "AUTHINFO") return upper(arg).rfind("USER", 0) == 0 ? "381 Enter password\r\n" : "281 Ok\r\n";
    static const char* const reading[] = {"GROUP", "STAT", "NEXT", "ARTICLE", "HEAD", "BODY", "LIST",
                                          "LISTGROUP", "XOVER", "OVER"};
    bool is_reading = std::find(std::begin(reading), std::end(reading), word) != std::end(reading);
    if (!is_reading) return "500 What?\r\n";
    if (!s.reader) return "401 MODE-READER\r\n";
    if (word == "LIST") {
      std::string text = "215 Newsgroups in form \"group high low status\"\r\n";
      for (const group& g : groups) {
        int low = g.articles.empty() ? 1 : g.articles.begin()->first;
        int high = g.articles.empty() ? 0 : g.articles.rbegin()->first;
        text += g.name + " " + std::to_string(high) + " " + std::to_string(low) + " y\r\n";
      }
      for (const std::string& extra : list_extra) text += extra + "\r\n";
      return text + ".\r\n";
    }
    if (word == "GROUP") {
      for (const group& g : groups)
        if (g.name == arg) {
          s.g = &g;
          int low = g.articles.empty() ? 1 : g.articles.begin()->first;
          int high = g.articles.empty() ? 0 : g.articles.rbegin()->first;
          s.current = low;
          return "211 " + std::to_string(g.articles.size()) + " " + std::to_string(low) + " " +
                 std::to_string(high) + " " + g.name + "\r\n";
        }
      return "411 No such group " + arg + "\r\n";
    }
    if (word == "NEXT") {
      if (!s.g) return "412 No newsgroup selected\r\n";
      auto it = s.g->articles.upper_bound(s.current);
      if (it == s.g->articles.end()) return "421 No next article to retrieve\r\n";
      s.current = it->first;
      return "223 " + std::to_string(it->first) + " " + id_of(it->second) + " status\r\n";
    }
    if (word == "XOVER" || word == "OVER") return overview(s, arg);
    int number = 0;
    std::string miss;
    const std::string* text = find(s, arg, &number, &miss);
    if (!text) return miss;
    std::string head = std::to_string(number) + " " + id_of(*text);
    if (word == "STAT") return "223 " + head + " status\r\n";
    if (word == "HEAD") return "221 " + head + " head\r\n" + text->substr(0, text->find("\r\n\r\n") + 2) + ".\r\n";
    if (word == "ARTICLE") return "220 " + head + " article\r\n" + *text + ".\r\n";
    return "500 What?\r\n";
  }
};
