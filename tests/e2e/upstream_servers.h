// End-to-end helpers of the upstream client's tests: torva servers on
// loopback in the roles of an upstream (U) that holds articles, a
// downstream (D) that fetches from it, and a feed peer (P); articles made
// up and loaded by TAKETHIS or XREPLIC; waits that poll a log for a line.
// Header-only; only loopback addresses are used.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

inline const std::string open_rules = "127.0.0.1:rpi:::*\n";
// Every log line reaches the file at once (no debug classes), so a test
// waits for a line without waiting for the next flush; the files are not
// rotated under the test.
inline const std::string prompt_log =
    "LOGLVL flush\nDEBUG none:\nDEBUG_ROTATE 100000000\nDEBUG_ROTATE_IN 100000000\n"
    "DEBUG_ROTATE_OUT 100000000\n";

// "g1 0 1 y" lines for the groups; a downstream needs at least 8 groups, or
// it fetches a whole group list at start.
inline std::string active_of(const std::vector<std::string>& groups, bool cached) {
  std::string text = "TORVA V4.0\n";
  for (auto& g : groups) text += g + " 0 1 y " + (cached ? "c 0 30" : "n 0 0") + "\n";
  return text;
}

inline std::vector<std::string> downstream_groups(const std::vector<std::string>& fetched) {
  std::vector<std::string> groups = fetched;
  for (int i = 0; groups.size() < 8; i++) groups.push_back("local.filler" + std::to_string(i));
  return groups;
}

inline std::string article_id(const std::string& group, int k) {
  return "<" + group + "." + std::to_string(k) + "@upstream.test>";
}

// An article in wire form of about size bytes: CR LF lines, a stuffed dot
// line among them.
inline std::string make_article(const std::string& group, int k, size_t size = 600) {
  std::string text = "Path: origin.test!not-for-mail\r\nFrom: poster <p@origin.test>\r\nNewsgroups: " +
                     group + "\r\nSubject: article " + std::to_string(k) + " of " + group +
                     "\r\nMessage-ID: " + article_id(group, k) + "\r\nDate: " + date_now() +
                     "\r\n\r\n";
  for (int line = 0; text.size() < size; line++) {
    if (line == 3)
      text += "..a stuffed dot line\r\n";
    else
      text += "line " + std::to_string(line) + " of article " + std::to_string(k) +
              " with some words to fill it up\r\n";
  }
  return text;
}

// An article whose lines pass the size a reader's input buffer holds: a
// header line and body lines of 40,000 bytes, a stuffed one, one of
// 29,996 bytes followed by ".\r\n" (the buffer fills just before its end,
// so that its last piece looks like the end of the text), and a long last
// line.
inline std::string long_line_article(const std::string& group, int k) {
  std::string text = make_article(group, k, 400);
  text.insert(text.find("\r\n") + 2, "X-Long: " + std::string(40000, char('a' + k % 26)) + "\r\n");
  text += std::string(40000, 'b') + "\r\n";
  text += std::string(29996, 'c') + ".\r\n";
  text += "short line\r\n";
  text += ".." + std::string(40000, 'd') + "\r\n";
  text += std::string(40000, 'e') + "\r\n";
  return text;
}

// Streams the articles by TAKETHIS, at most 100 in flight; the number taken.
inline int stream_in(torva_server& s, const std::vector<std::string>& articles) {
  int c = s.connect();
  if (c < 0) return 0;
  tcp_read_line(c, 5000);
  tcp_send(c, "MODE STREAM\r\n");
  if (tcp_read_line(c, 5000).rfind("203 ", 0) != 0) {
    close(c);
    return 0;
  }
  int taken = 0;
  size_t sent = 0;
  for (size_t answered = 0; answered < articles.size(); answered++) {
    std::string batch;
    for (; sent < articles.size() && sent < answered + 100; sent++) {
      const std::string& a = articles[sent];
      size_t at = a.find("Message-ID: ") + 12;
      batch += "TAKETHIS " + a.substr(at, a.find("\r\n", at) - at) + "\r\n" + a + ".\r\n";
    }
    if (!batch.empty()) tcp_send(c, batch);
    std::string reply = tcp_read_line(c, 20000);
    if (reply.empty()) break;
    if (reply.rfind("239 ", 0) == 0) taken++;
  }
  close(c);
  return taken;
}

// Places articles at the given numbers by XREPLIC ("group:number"); the
// number taken.
inline int xreplic_in(torva_server& s, const std::string& group,
                      const std::vector<std::pair<int, std::string>>& placed) {
  int c = s.connect();
  if (c < 0) return 0;
  tcp_read_line(c, 5000);
  int taken = 0;
  for (auto& [n, text] : placed) {
    tcp_send(c, "XREPLIC " + group + ":" + std::to_string(n) + "\r\n");
    if (tcp_read_line(c, 5000).rfind("335", 0) != 0) continue;
    tcp_send(c, text + ".\r\n");
    if (tcp_read_line(c, 5000).rfind("235", 0) == 0) taken++;
  }
  close(c);
  return taken;
}

// Polls until the condition holds; false after ms milliseconds.
inline bool wait_until(const std::function<bool()>& condition, int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

inline int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

inline std::string log_of(const torva_server& s, const std::string& name) {
  return read_file(s.dir.file("log/" + name));
}

// Waits for the line in the server's log (torva.log unless named).
inline bool wait_log(const torva_server& s, const std::string& line, int ms = 60000,
                     const std::string& name = "torva.log") {
  return wait_until([&] { return log_of(s, name).find(line) != std::string::npos; }, ms);
}

// The head of a reply's article without its Path and Xref lines, which
// each server writes for itself, and the body; "" when the article is
// missing.
inline std::string comparable(const std::string& reply) {
  if (reply.rfind("220 ", 0) != 0) return "";
  std::string text = reply.substr(reply.find("\r\n") + 2);
  size_t blank = text.find("\r\n\r\n");
  std::string head = text.substr(0, blank + 2);
  std::string kept;
  for (size_t at = 0; at < head.size();) {
    size_t end = head.find("\r\n", at) + 2;
    std::string line = head.substr(at, end - at);
    if (line.rfind("Path:", 0) != 0 && line.rfind("Xref:", 0) != 0) kept += line;
    at = end;
  }
  return kept + text.substr(blank + 2);
}

// Articles first .. last of the group, of about size bytes each.
inline std::vector<std::string> articles_of(const std::string& group, int first, int last,
                                            size_t size = 600) {
  std::vector<std::string> list;
  for (int k = first; k <= last; k++) list.push_back(make_article(group, k, size));
  return list;
}

// The number of articles the server's GROUP reply shows for the group, -1
// on failure.
inline int held(torva_server& s, const std::string& group) {
  int fd = s.connect();
  if (fd < 0) return -1;
  tcp_read_line(fd, 5000);
  std::string reply = ask(fd, "GROUP " + group + "\r\n");
  close(fd);
  return reply.rfind("211 ", 0) == 0 ? std::stoi(reply.substr(4)) : -1;
}

// The first four characters of the server's answer to STAT for the id
// ("223 " when it holds the article), "" on failure.
inline std::string stat_code(torva_server& s, const std::string& id) {
  int fd = s.connect();
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  std::string reply = ask(fd, "STAT " + id + "\r\n");
  close(fd);
  return reply.substr(0, 4);
}

// Restarts U asking for a users.dat login: bob, password "secret" (salt
// 1234, as the control client writes it). True once it listens again.
inline bool restart_with_login(torva_server& u) {
  if (!u.stop()) return false;
  u.dir.write("conf/access.conf", "127.0.0.1:rp:$lookup$::*\n");
  u.dir.write("conf/users.dat", "bob:$11234.677341:none::Bob:readers\n");
  u.start();
  int ready = u.connect();
  if (ready < 0) return false;
  close(ready);
  return true;
}
