// End-to-end: dbi.idx cut shorter under a running torva (to half, by 100
// records and 7 bytes, to nothing). The next article the server would
// store notices it before anything is acknowledged: it is answered "try
// again later", the log names the file and what mends it, and every feed
// road answers with its temporary refusal from then on, as for a full
// disk, instead of acknowledging articles into an index the server has
// lost. The mend (the manager's rebuild_index, or a start with
// -rebuild_index) brings every article ever acknowledged back, and the
// feeds are taken again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

std::string id_of(const std::string& tag, int k) { return "<" + tag + std::to_string(k) + "@cut.test>"; }

std::string article(const std::string& id) {
  std::string body;
  for (int k = 0; k < 12; k++) body += "line " + std::to_string(k) + " of the body of " + id + "\r\n";
  return "From: tester <t@example.org>\r\nNewsgroups: " + std::string(id.size() % 2 ? "misc.test" : "local.test") +
         "\r\nSubject: cut " + id + "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
         "\r\nPath: peer!not-for-mail\r\n\r\n" + body;
}

// Streams the articles with TAKETHIS on a fresh connection in streaming
// mode, all at once; the ids answered 239, and in *other every other reply
// (the connection's close ends the replies).
std::vector<std::string> stream(torva_server& s, const std::vector<std::string>& ids,
                                std::vector<std::string>* other) {
  std::vector<std::string> taken;
  int fd = s.connect();
  if (fd < 0) return taken;
  tcp_read_line(fd, reply_wait_ms);
  if (ask(fd, "MODE STREAM\r\n") != "203 StreamOK\r\n") return taken;
  std::string batch;
  for (const std::string& id : ids) batch += "TAKETHIS " + id + "\r\n" + article(id) + ".\r\n";
  tcp_send(fd, batch);
  for (size_t i = 0; i < ids.size(); i++) {
    std::string line = tcp_read_line(fd, reply_wait_ms);
    if (line.empty()) break;
    if (line.rfind("239 ", 0) == 0)
      taken.push_back(line.substr(4, line.find(' ', 4) - 4));
    else
      other->push_back(line);
  }
  close(fd);
  return taken;
}

std::vector<std::string> ids(const std::string& tag, int n) {
  std::vector<std::string> out;
  for (int k = 0; k < n; k++) out.push_back(id_of(tag, k));
  return out;
}

// Every id is served by STAT.
void expect_all_served(torva_server& s, const std::vector<std::string>& all) {
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, reply_wait_ms);
  int missing = 0;
  for (const std::string& id : all)
    if (ask(fd, "STAT " + id + "\r\n").rfind("223 ", 0) != 0 && missing++ < 5) ADD_FAILURE() << "lost " << id;
  EXPECT_EQ(missing, 0);
  close(fd);
}

bool log_has(torva_server& s, const std::string& text, int ms) {
  return eventually([&] { return has(s.log(), text); }, ms);
}

}  // namespace

TEST(index_cut_e2e, an_index_cut_under_the_server_takes_nothing_more_until_it_is_rebuilt) {
  struct Case {
    const char* what;
    long (*cut)(long length);  // the new length of dbi.idx
    bool restart;              // mended by a start with -rebuild_index, else by the manager's word
  } cases[] = {
      {"to half", [](long n) { return n / 2; }, true},
      {"by 100 records and 7 bytes", [](long n) { return n - 2007; }, false},
      {"to nothing", [](long) { return 0L; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    torva_server s;
    s.configure("127.0.0.1:rpi:::*\n");
    s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nlocal.test 0 1 y\n");
    s.dir.write_private("work/kestrick.pass", manager_password + "\n");
    s.start();
    std::vector<std::string> refusals;
    std::vector<std::string> acked = stream(s, ids("before", 300), &refusals);
    ASSERT_EQ(acked.size(), 300u) << (refusals.empty() ? "" : refusals[0]);

    const std::string idx = s.dir.file("work/dbi.idx");
    long length = long(std::filesystem::file_size(idx));
    ASSERT_EQ(length, 300 * 20);
    std::filesystem::resize_file(idx, std::uintmax_t(c.cut(length)));

    // The first article after the cut is asked for again; nothing after it
    // is acknowledged.
    std::vector<std::string> after = stream(s, ids("after", 300), &refusals);
    EXPECT_TRUE(after.empty()) << after.size() << " acknowledged, the first " << after[0];
    ASSERT_FALSE(refusals.empty());
    EXPECT_EQ(refusals[0].rfind("400 transfer failed - try again later (", 0), 0u) << refusals[0];
    ASSERT_TRUE(log_has(s, "dbi.idx was cut short under the server: " + std::to_string(c.cut(length)) +
                               " of its 6000 bytes left, its newest records lost\n", 10000))
        << s.log();
    EXPECT_TRUE(has(s.log(), "Incoming articles are refused until dbi.idx is rebuilt: kestrick rebuild_index, or a "
                             "restart with torva -rebuild_index\n"));

    // Every road in says "later".
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, reply_wait_ms);
    EXPECT_EQ(ask(fd, "IHAVE <ihave@cut.test>\r\n"), "436 sorry disk full - try again later\r\n");
    EXPECT_EQ(ask(fd, "CHECK <check@cut.test>\r\n"), "431 <check@cut.test> try again later (disk full) \r\n");
    ASSERT_EQ(ask(fd, "MODE STREAM\r\n"), "203 StreamOK\r\n");
    EXPECT_EQ(send_article(fd, "TAKETHIS", "<take@cut.test>", article("<take@cut.test>")),
              "400 sorry disk full - try again later\r\n");
    close(fd);

    if (c.restart) {
      ASSERT_TRUE(s.stop());
      s.start({"-rebuild_index", s.conf_path()});
    } else {
      int manager = s.connect();
      ASSERT_GE(manager, 0);
      tcp_read_line(manager, reply_wait_ms);
      ASSERT_TRUE(has(manager_fcmd(manager, "rebuild_index"), manager_done));
      close(manager);
    }
    ASSERT_TRUE(log_has(s, "Rebuild completed", 60000)) << s.log();
    // Everything acknowledged is there; the feeds are taken again.
    expect_all_served(s, acked);
    std::vector<std::string> again = stream(s, ids("again", 20), &refusals);
    EXPECT_EQ(again.size(), 20u) << (refusals.empty() ? "" : refusals.back());
    expect_all_served(s, again);
    ASSERT_TRUE(s.stop());
  }
}
