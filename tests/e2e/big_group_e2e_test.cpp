// End-to-end: a group holding more articles than MAX_ITEMS. The store keeps
// the newest MAX_ITEMS of a group within reach, so after a restart the group
// shows exactly those: GROUP's count and low match them, each one is read
// by number with its Message-ID in the status line, older numbers and their
// Message-IDs are missing (never the server-made placeholder), and LISTGROUP
// and XOVER list them whole. With MAX_ITEMS raised, the next start shows
// every stored article again with the right count, and LISTGROUP lists all
// of them with its status line, however long the list.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

// The sanitizer build runs every article through a server some ten times
// slower: a quarter of the articles and of the limit tell the same story.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TORVA_SANITIZED)
constexpr int ARTICLES = 50000;
constexpr int MAX_ITEMS = 22500;
#else
constexpr int ARTICLES = 200000;
constexpr int MAX_ITEMS = 90000;
#endif
// A group's numbers start at 2 (an active.dat low of 1 reads as 2).
constexpr int FIRST = 2;
constexpr int HIGH = FIRST + ARTICLES - 1;
constexpr int FIRST_KEPT = HIGH - MAX_ITEMS + 1;
constexpr int WINDOW = 500;  // commands in flight on a pipelined connection
const char* const PLACEHOLDER_SUBJECT = "Group download in progress";

std::string id_of(int n) { return "<" + std::to_string(n) + "@big.test>"; }

std::string article(int n, const std::string& date) {
  return "Path: peer.test!not-for-mail\r\nFrom: poster@big.test\r\nNewsgroups: big.group\r\nSubject: article " +
         std::to_string(n) + "\r\nMessage-ID: " + id_of(n) + "\r\nDate: " + date + "\r\n\r\nbody of " +
         std::to_string(n) + "\r\n";
}

// A client end that reads whole buffers and hands out lines; a line that
// does not come within the time limit reads as "".
struct line_reader {
  int fd = -1;
  std::string buf;
  size_t at = 0;

  std::string line(int ms = 30000) {
    for (;;) {
      size_t end = buf.find('\n', at);
      if (end != std::string::npos) {
        std::string l = buf.substr(at, end + 1 - at);
        at = end + 1;
        return l;
      }
      buf.erase(0, at);
      at = 0;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0) return "";
      char tmp[65536];
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf.append(tmp, size_t(n));
    }
  }
  // The text lines of a multi-line reply up to its "."; false when it
  // never ended.
  bool text(std::vector<std::string>* lines) {
    for (;;) {
      std::string l = line();
      if (l.empty()) return false;
      if (l == ".\r\n") return true;
      if (lines) lines->push_back(l);
    }
  }
};

struct big_server : torva_server {
  line_reader reader;

  void run(int max_items) {
    configure("127.0.0.1:rpi:::*\n", "MAX_ITEMS " + std::to_string(max_items) + "\n");
    start();
    reader = line_reader{};
    reader.fd = connect();
    ASSERT_GE(reader.fd, 0);
    ASSERT_EQ(reader.line().substr(0, 4), "200 ");
  }
  // A clean stop (the sanitizer build may take a while to write out a big
  // spool), then a start under the limit.
  void restart(int max_items) {
    close(reader.fd);
    reader.fd = -1;
    kill(pid, SIGTERM);
    ASSERT_TRUE(wait_exit(120000));
    run(max_items);
  }
  ~big_server() {
    if (reader.fd >= 0) close(reader.fd);
  }
  std::string ask(const std::string& line) {
    tcp_send(reader.fd, line + "\r\n");
    return reader.line();
  }

  // Streams the articles FIRST .. HIGH by TAKETHIS with WINDOW in flight,
  // each named by the number it gets; the number taken (239).
  int feed() {
    const std::string date = date_now();
    tcp_send(reader.fd, "MODE STREAM\r\n");
    EXPECT_EQ(reader.line().substr(0, 4), "203 ");
    int taken = 0, sent = FIRST;
    for (int answered = FIRST; answered <= HIGH; answered++) {
      if (sent - answered < WINDOW / 2) {
        std::string batch;
        for (; sent <= HIGH && sent - answered < WINDOW; sent++)
          batch += "TAKETHIS " + id_of(sent) + "\r\n" + article(sent, date) + ".\r\n";
        tcp_send(reader.fd, batch);
      }
      std::string reply = reader.line();
      if (reply.empty()) break;
      if (reply == "239 " + id_of(answered) + " article transferred ok\r\n") taken++;
    }
    return taken;
  }

  // Pipelined commands, each with the status line it must get: the first
  // that get another (at most 5, as "command: line"), none when all agree.
  // A 220/221 reply's text must end and never be the placeholder's.
  std::vector<std::string> read_each(const std::vector<std::pair<std::string, std::string>>& asks) {
    std::vector<std::string> wrong;
    size_t sent = 0;
    for (size_t answered = 0; answered < asks.size(); answered++) {
      if (sent - answered < WINDOW / 2) {
        std::string batch;
        for (; sent < asks.size() && sent - answered < WINDOW; sent++) batch += asks[sent].first + "\r\n";
        tcp_send(reader.fd, batch);
      }
      std::string status = reader.line();
      std::vector<std::string> lines;
      if (status.rfind("220 ", 0) == 0 || status.rfind("221 ", 0) == 0) {
        if (!reader.text(&lines)) status += " (text never ended)";
      }
      for (const std::string& l : lines)
        if (l.find(PLACEHOLDER_SUBJECT) != std::string::npos) status += " (the placeholder)";
      if (status != asks[answered].second && wrong.size() < 5) wrong.push_back(asks[answered].first + ": " + status);
      if (status.empty()) break;
    }
    return wrong;
  }

  // The leading numbers of the lines of a listing; none when its status
  // line is not `status` or its end never comes.
  std::vector<int> listed(const std::string& command, const std::string& status) {
    tcp_send(reader.fd, command + "\r\n");
    std::vector<int> out;
    std::vector<std::string> lines;
    if (reader.line() != status || !reader.text(&lines)) return out;
    for (const std::string& l : lines) out.push_back(std::atoi(l.c_str()));
    return out;
  }
  std::vector<int> listgroup() { return listed("LISTGROUP big.group", "211 Article list follows\r\n"); }
  std::vector<int> xover(const std::string& range) { return listed("XOVER " + range, "224 data follows\r\n"); }
};

std::vector<int> range(int first, int last, int step = 1) {
  std::vector<int> out;
  for (int n = first; n <= last; n += step) out.push_back(n);
  return out;
}

using asks = std::vector<std::pair<std::string, std::string>>;
const std::string MISSING = "423 no such article number in this group\r\n";
const std::string MISSING_ID = "430 no such article found\r\n";

// ARTICLE of the numbers and, unless only_article, HEAD of them and of
// their Message-IDs, each answered with the article or else all missing.
asks reads_of(const std::vector<int>& numbers, bool found, bool only_article = false) {
  asks out;
  for (int n : numbers) {
    std::string num = std::to_string(n);
    std::string shown = num + " " + id_of(n) + " article retrieved - ";
    out.emplace_back("ARTICLE " + num, found ? "220 " + shown + "head and body follows\r\n" : MISSING);
    if (only_article) continue;
    out.emplace_back("HEAD " + num, found ? "221 " + shown + "head follows\r\n" : MISSING);
    out.emplace_back("HEAD " + id_of(n), found ? "221 " + shown + "head follows\r\n" : MISSING_ID);
  }
  return out;
}

TEST(big_group_e2e, a_group_over_max_items_keeps_its_newest_and_a_raised_limit_brings_all_back) {
  big_server s;
  s.dir.write("work/active.dat", "TORVA V4.0\nbig.group 1 2 y c 0 0 0 0 0 0 1 0 0\n");
  ASSERT_NO_FATAL_FAILURE(s.run(MAX_ITEMS));
  ASSERT_EQ(s.feed(), ARTICLES);

  ASSERT_NO_FATAL_FAILURE(s.restart(MAX_ITEMS));
  const std::string kept_group = "211 " + std::to_string(MAX_ITEMS) + " " + std::to_string(FIRST_KEPT) + " " +
                                 std::to_string(HIGH) + " big.group selected\r\n";
  EXPECT_EQ(s.ask("GROUP big.group"), kept_group);
  const std::vector<std::string> none;
  EXPECT_EQ(s.read_each(reads_of(range(FIRST_KEPT, HIGH), true, true)), none);
  // The older ones, the one just below the kept ones among them (where a
  // placeholder would be), are missing by number and by Message-ID.
  std::vector<int> older = range(FIRST, FIRST_KEPT - 1, 997);
  for (int n : {3, 4, FIRST_KEPT - 2, FIRST_KEPT - 1}) older.push_back(n);
  EXPECT_EQ(s.read_each(reads_of(older, false)), none);
  EXPECT_EQ(s.read_each(reads_of({FIRST_KEPT, FIRST_KEPT + 1, HIGH}, true)), none);
  EXPECT_EQ(s.ask("STAT " + id_of(FIRST_KEPT)),
            "223 " + std::to_string(FIRST_KEPT) + " " + id_of(FIRST_KEPT) +
                " article retrieved - request text separately\r\n");
  EXPECT_EQ(s.listgroup(), range(FIRST_KEPT, HIGH));
  EXPECT_EQ(s.xover("1-" + std::to_string(HIGH)), range(FIRST_KEPT, HIGH));
  // Reading them all moved nothing.
  EXPECT_EQ(s.ask("GROUP big.group"), kept_group);

  ASSERT_NO_FATAL_FAILURE(s.restart(ARTICLES * 5));
  EXPECT_EQ(s.ask("GROUP big.group"), "211 " + std::to_string(ARTICLES) + " " + std::to_string(FIRST) + " " +
                                           std::to_string(HIGH) + " big.group selected\r\n");
  std::vector<int> sample = range(FIRST, HIGH, 997);
  for (int n : {3, 4, FIRST_KEPT - 1, FIRST_KEPT, HIGH}) sample.push_back(n);
  EXPECT_EQ(s.read_each(reads_of(sample, true)), none);
  EXPECT_EQ(s.listgroup(), range(FIRST, HIGH));
  EXPECT_EQ(s.xover(std::to_string(FIRST) + "-"), range(FIRST, HIGH));
  EXPECT_EQ(s.ask("QUIT").substr(0, 4), "205 ");
  EXPECT_EQ(s.log().find("losing data"), std::string::npos);
}

}  // namespace
