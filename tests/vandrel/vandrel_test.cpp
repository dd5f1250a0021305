// vandrel: command line, log name, and passes against a scripted NNTP peer
// on 127.0.0.1: article files by POST, batches by IHAVE, and what happens
// to the files on every outcome.
#include "companions/vandrel/vandrel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lib/config.h"
#include "lib/log.h"
#include "tests/support/tcp_client.h"
#include "tests/support/argv.h"
#include "tests/support/tmpdir.h"

namespace {

// A peer that greets, answers each command line by a script and takes the
// article after 340 or 335. An empty answer closes the connection. It
// serves one connection, or none when nobody comes within a second.
struct scripted_peer {
  int listen_fd = -1;
  int port = 0;
  std::string greeting = "200 peer ready\r\n";
  std::function<std::string(const std::string&)> answer;
  std::function<std::string(const std::string&)> after_article;
  std::string received;  // every byte that came
  std::vector<std::string> articles;
  bool connected = false;
  std::thread thread;

  scripted_peer() {
    listen_fd = tcp_listen_any(&port);
    answer = [](const std::string&) { return std::string("340 send it\r\n"); };
    after_article = [](const std::string&) { return std::string("240 ok\r\n"); };
  }
  void start() { thread = std::thread([this] { serve(); }); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~scripted_peer() {
    join();
    if (listen_fd >= 0) close(listen_fd);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  void serve() {
    pollfd p{listen_fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) return;
    int fd = accept(listen_fd, nullptr, nullptr);
    if (fd < 0) return;
    connected = true;
    tcp_send(fd, greeting);
    for (;;) {
      std::string line = tcp_read_line(fd, 5000);
      if (line.empty()) break;
      received += line;
      if (line == "quit\r\n") {
        tcp_send(fd, "205 bye\r\n");
        break;
      }
      std::string reply = answer(line);
      if (reply.empty()) break;
      tcp_send(fd, reply);
      if (reply.rfind("340", 0) != 0 && reply.rfind("335", 0) != 0) continue;
      std::string article;
      for (;;) {
        std::string data = tcp_read_line(fd, 5000);
        received += data;
        if (data.empty() || data == ".\r\n") break;
        article += data;
      }
      articles.push_back(article);
      std::string done = after_article(article);
      if (done.empty()) break;
      tcp_send(fd, done);
    }
    close(fd);
  }
};

class vandrel_pass_test : public ::testing::Test {
 protected:
  temp_dir dir;
  scripted_peer peer;
  vandrel_settings s;

  void SetUp() override {
    config_defaults_only();
    log_level_set_value(L_INFO);
    s.dir = dir.path;
    s.host = peer.host();
    s.once = true;
    vandrel_log_open(vandrel_log_name(s).c_str());
  }
  void TearDown() override { vandrel_log_open(nullptr); }
  std::string log() { return read_file(vandrel_log_name(s)); }
  int pass() {
    peer.start();
    int handled = vandrel_pass(s);
    peer.join();
    return handled;
  }
};

// A pass over a spool of its own against a peer of its own, for a table
// case beside the fixture's; the log it wrote.
std::string own_pass(const vandrel_settings& base, const temp_dir& d, scripted_peer& p) {
  vandrel_settings local = base;
  local.dir = d.path;
  local.host = p.host();
  vandrel_log_open(vandrel_log_name(local).c_str());
  p.start();
  vandrel_pass(local);
  p.join();
  return read_file(vandrel_log_name(local));
}

TEST(vandrel_args, options_are_matched_exactly_and_name_the_log) {
  struct Case {
    std::vector<std::string> args;
    const char* fault;  // "" when the line is taken
    const char* host;
    bool once;
    const char* log;
  };
  std::vector<Case> cases = {
      {{"vandrel", "-to", "news.example-1.org:1119", "-dir", "/sp", "-once"}, "",
       "news.example-1.org:1119", true, "/sp/news_example_1_org_1119.log"},
      {{"vandrel", "-to", "a+b", "-dir", "/d"}, "", "a+b", false, "/d/a_b.log"},
      {{"vandrel", "-dir", "/d"}, "", VANDREL_DEFAULT_HOST, false, "/d/127_0_0_1.log"},
      // Refused: nothing is posted from a directory nobody named, nor on a
      // guess at what a switch meant.
      {{"vandrel"}, "-dir DIR is needed", "", false, ""},
      {{"vandrel", "-once"}, "-dir DIR is needed", "", false, ""},
      {{"vandrel", "-directory", "/no", "-dir", "/d"}, "unknown switch -directory", "", false, ""},
      {{"vandrel", "-dir", "/d", "-onc"}, "unknown switch -onc", "", false, ""},
      {{"vandrel", "-dir", "/d", "-to"}, "-to needs a value", "", false, ""},
      {{"vandrel", "-dir", "/d", "stray"}, "unexpected word stray", "", false, ""},
  };
  for (Case& c : cases) {
    std::vector<char*> argv = argv_of(c.args);
    vandrel_settings s;
    cmdline verdict = vandrel_args(int(argv.size()), argv.data(), &s);
    EXPECT_EQ(verdict.fault, c.fault) << c.args.size();
    if (*c.fault) continue;
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.once, c.once);
    EXPECT_EQ(vandrel_log_name(s), c.log);
  }
}

TEST_F(vandrel_pass_test, an_article_file_is_posted_as_it_stands_and_deleted) {
  dir.write("news_1.itm", "Subject: s\nNewsgroups: g\r\n\n..stuffed\nbody\n");
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(peer.received,
            "post\r\nSubject: s\r\nNewsgroups: g\r\n\r\n..stuffed\r\nbody\r\n.\r\nquit\r\n");
  EXPECT_FALSE(file_present(dir.file("news_1.itm")));
  EXPECT_FALSE(file_present(dir.file("news_1.tmp")));
  std::string l = log();
  EXPECT_NE(l.find(" Processing news_1.itm \n"), std::string::npos) << l;
  EXPECT_NE(l.find(" Article successfully posted :-) \n"), std::string::npos) << l;
}

TEST_F(vandrel_pass_test, a_refused_article_stays_as_tmp_and_the_pass_goes_on) {
  dir.write("a.itm", "Subject: a\n\nx\n");
  dir.write("b.itm", "Subject: b\n\nx\n");
  peer.after_article = [](const std::string&) { return std::string("441 refused\r\n"); };
  EXPECT_EQ(pass(), 2);
  EXPECT_EQ(peer.articles.size(), 2u);
  EXPECT_TRUE(file_present(dir.file("a.tmp")));
  EXPECT_TRUE(file_present(dir.file("b.tmp")));
  EXPECT_NE(log().find("Error:5 441 refused\n"), std::string::npos);
}

TEST_F(vandrel_pass_test, files_the_server_never_took_wait_as_they_were) {
  struct Case {
    const char* what;
    std::string (*answer)(const std::string&);
    const char* log_line;
  };
  std::vector<Case> cases = {
      {"posting not allowed", [](const std::string&) { return std::string("440 no posts\r\n"); },
       "Error:3 440 no posts\n"},
      {"link broken", [](const std::string&) { return std::string(); }, "Error:2 channel closed\n"},
  };
  for (const Case& c : cases) {
    temp_dir d;
    scripted_peer p;
    p.answer = c.answer;
    d.write("a.itm", "Subject: a\n\nx\n");
    d.write("b.itm", "Subject: b\n\nx\n");
    std::string log = own_pass(s, d, p);
    // The pass ends at the first such answer; both files wait for the next.
    EXPECT_TRUE(file_present(d.file("a.itm"))) << c.what;
    EXPECT_TRUE(file_present(d.file("b.itm"))) << c.what;
    EXPECT_EQ(p.received.find("post\r\n", 1), std::string::npos) << c.what;
    EXPECT_NE(log.find(c.log_line), std::string::npos) << c.what;
  }
}

TEST_F(vandrel_pass_test, a_link_broken_after_the_article_leaves_it_as_tmp) {
  dir.write("a.itm", "Subject: a\n\nx\n");
  peer.after_article = [](const std::string&) { return std::string(); };
  pass();
  EXPECT_TRUE(file_present(dir.file("a.tmp")));
  EXPECT_NE(log().find("Error:4 channel closed\n"), std::string::npos);
}

TEST_F(vandrel_pass_test, batches_wait_while_article_files_are_there) {
  dir.write("a.itm", "Subject: a\n\nx\n");
  dir.write("NEWS0001.BAG", "#! rnews 2\nx\n");
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(peer.received.find("ihave"), std::string::npos);
  EXPECT_TRUE(file_present(dir.file("NEWS0001.BAG")));
}

TEST_F(vandrel_pass_test, a_batch_is_offered_record_by_record) {
  std::string one = "Path: x\nMessage-Id: <one@x>\n\n.dot\n.\nend\n";
  std::string two = "Message-ID: <two@x>\n\nb\n";
  dir.write("NEWS0001.BAG", "#! rnews " + std::to_string(one.size()) + "\n" + one +
                                "#! rnews " + std::to_string(two.size()) + "\n" + two +
                                "#! rnews 0\n");
  peer.answer = [](const std::string& line) {
    return std::string(line == "ihave <two@x>\r\n" ? "435 duplicate\r\n" : "335 send\r\n");
  };
  peer.after_article = [](const std::string&) { return std::string("235 ok\r\n"); };
  EXPECT_EQ(pass(), 1);
  EXPECT_EQ(peer.received,
            "ihave <one@x>\r\nPath: x\r\nMessage-Id: <one@x>\r\n\r\n..dot\r\n..\r\nend\r\n.\r\n"
            "ihave <two@x>\r\n"
            "ihave \r\n.\r\n"
            "quit\r\n");
  EXPECT_FALSE(file_present(dir.file("NEWS0001.BAG")));
  std::string l = log();
  EXPECT_NE(l.find("Sent ok <one@x> \n"), std::string::npos) << l;
  EXPECT_NE(l.find("Transfer failed: <two@x> 435 duplicate\n"), std::string::npos) << l;
}

TEST_F(vandrel_pass_test, try_later_and_a_broken_link_keep_the_batch_whole) {
  struct Case {
    std::string (*answer)(const std::string&);
    const char* log_line;
  };
  std::vector<Case> cases = {
      {[](const std::string&) { return std::string("436 later\r\n"); }, "Try later <a@x> 436 later\n"},
      {[](const std::string&) { return std::string(); }, "Error:2 channel closed\n"},
  };
  for (const Case& c : cases) {
    temp_dir d;
    scripted_peer p;
    p.answer = c.answer;
    std::string rec = "Message-ID: <a@x>\n\nx\n";
    std::string batch = "#! rnews " + std::to_string(rec.size()) + "\n" + rec;
    d.write("b.bag", batch + batch);
    std::string log = own_pass(s, d, p);
    EXPECT_EQ(read_file(d.file("b.bag")), batch + batch);
    // Nothing after the first offer.
    EXPECT_EQ(p.received.find("ihave", 1), std::string::npos);
    EXPECT_NE(log.find(c.log_line), std::string::npos);
  }
}

TEST_F(vandrel_pass_test, a_record_that_overruns_its_count_is_not_offered_nor_carried_on) {
  std::string rec = "Message-ID: <b@x>\n\nb\n";
  dir.write("b.bag", "#! rnews 3\nlonger\n#! rnews " + std::to_string(rec.size()) + "\n" + rec);
  peer.answer = [](const std::string&) { return std::string("335 send\r\n"); };
  peer.after_article = [](const std::string&) { return std::string("235 ok\r\n"); };
  pass();
  ASSERT_EQ(peer.articles.size(), 1u);
  EXPECT_EQ(peer.articles[0], "Message-ID: <b@x>\r\n\r\nb\r\n");
  EXPECT_NE(log().find("hlen = -4, thats odd: #! rnews "), std::string::npos) << log();
  EXPECT_FALSE(file_present(dir.file("b.bag")));
}

TEST_F(vandrel_pass_test, a_bad_record_sets_the_batch_aside) {
  dir.write("b.bag", "#! rnews 2\nx\nnot a header\n");
  peer.answer = [](const std::string&) { return std::string("335 send\r\n"); };
  peer.after_article = [](const std::string&) { return std::string("235 ok\r\n"); };
  pass();
  EXPECT_FALSE(file_present(dir.file("b.bag")));
  EXPECT_TRUE(file_present(dir.file("b.failed")));
  EXPECT_EQ(peer.articles.size(), 1u);
  EXPECT_NE(log().find("Invalid header record, not a header\n"), std::string::npos);
}

TEST_F(vandrel_pass_test, an_empty_directory_makes_no_connection) {
  EXPECT_EQ(pass(), 0);
  EXPECT_FALSE(peer.connected);
}

TEST_F(vandrel_pass_test, a_greeting_without_posting_is_logged) {
  peer.greeting = "201 no posting\r\n";
  dir.write("b.bag", "#! rnews 0\n");
  peer.answer = [](const std::string&) { return std::string("437 no\r\n"); };
  pass();
  EXPECT_NE(log().find("Error, posting not ok: 201 no posting\n"), std::string::npos);
  EXPECT_FALSE(file_present(dir.file("b.bag")));
}

TEST_F(vandrel_pass_test, an_unreachable_server_ends_the_pass_and_keeps_the_files) {
  dir.write("a.itm", "Subject: a\n\nx\n");
  close(peer.listen_fd);
  peer.listen_fd = -1;
  EXPECT_EQ(vandrel_pass(s), 0);
  EXPECT_TRUE(file_present(dir.file("a.itm")));
  EXPECT_NE(log().find("Couldn't open nntp to == {" + s.host + "}\n"), std::string::npos);
}

}  // namespace
