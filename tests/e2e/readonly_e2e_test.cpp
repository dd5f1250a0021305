// A read-only server beside a writer: a second torva with READONLY_ID 1
// reads the writer's spool, history and work area (the writer has
// READONLY_N 1) and keeps no link to it. They follow each other through
// files: the writer's pause files around a history switch, the reader's
// overview hits and cache requests in xhit.dat and setcached.dat, and posts
// the reader leaves as post%d_%d_%d.rdr for the writer to take.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/readonly_reader.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

bool wait_for(const std::function<bool()>& done, int ms) {
  for (int waited = 0; waited < ms; waited += 50) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

std::string article(const std::string& id) {
  return "From: tester <t@example.org>\r\nNewsgroups: t.ro\r\nSubject: test " + id + "\r\nMessage-ID: " + id +
         "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\nbody of " + id + "\r\n";
}

// The writer, with one group of 25 articles, and a reader on its files.
struct readonly_pair {
  torva_server writer;
  torva_server reader;

  std::string work(const std::string& name) const { return writer.dir.file("work/" + name); }

  void start_writer(const std::string& extra = "") {
    writer.configure("127.0.0.1:rpi:::*\n", "READONLY_N 1\nMYNAME 127.0.0.1\n" + extra);
    writer.dir.write("work/active.dat", "TORVA V4.0\nt.ro 0 1 y\n");
    writer.dir.write_private("work/kestrick.pass", "RoPairPassword93\n");
    writer.start();
    int fd = writer.connect();
    ASSERT_GE(fd, 0);
    tcp_read_line(fd, 5000);
    for (int i = 0; i < 25; i++) {
      std::string id = "<a" + std::to_string(i) + "@ro.test>";
      ASSERT_EQ(ihave(fd, id, article(id)), "235 article transferred ok\r\n");
    }
    close(fd);
    // The writer saves its indexes on the way out; the reader reads them at start.
    ASSERT_TRUE(writer.stop());
    writer.start();
    fd = writer.connect();
    ASSERT_GE(fd, 0);
    close(fd);
  }

  // The reader shares every directory but the log and has a port of its own.
  void configure_reader() { readonly_reader_configure(reader, writer); }

  // A reader connection past its greeting, -1 when none.
  int reader_session() {
    int fd = reader.connect();
    if (fd >= 0) tcp_read_line(fd, 5000);
    return fd;
  }

  // Writer and reader up, the reader serving the writer's articles: a
  // connection to the reader, -1 when it never did.
  int start_both(std::string* last, const std::string& extra = "") {
    start_writer(extra);
    configure_reader();
    reader.start();
    int fd = reader_session();
    if (fd < 0) return -1;
    if (wait_for([&] { return (*last = ask(fd, "STAT <a3@ro.test>\r\n")).substr(0, 4) == "223 "; }, 30000))
      return fd;
    close(fd);
    return -1;
  }
};

TEST(readonly_e2e, the_reader_serves_the_writers_articles_and_passes_it_hits_and_cache_requests) {
  readonly_pair p;
  std::string stat;
  int fd = p.start_both(&stat);
  ASSERT_GE(fd, 0) << stat << read_file(p.reader.dir.file("log/torva.log"));

  // With the writer stopped the requests wait in the files.
  kill(p.writer.pid, SIGSTOP);
  EXPECT_EQ(ask(fd, "GROUP t.ro\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(ask_all(fd, "XOVER 1-25\r\n").substr(0, 4), "224 ");
  EXPECT_EQ(ask_all(fd, "ARTICLE <a4@ro.test>\r\n").substr(0, 4), "220 ");
  EXPECT_TRUE(wait_for([&] { return read_file(p.work("xhit.dat")) == "t.ro\n"; }, 10000))
      << read_file(p.work("xhit.dat"));
  EXPECT_TRUE(wait_for([&] { return read_file(p.work("setcached.dat")) == "t.ro\n"; }, 10000))
      << read_file(p.work("setcached.dat"));
  kill(p.writer.pid, SIGCONT);
  EXPECT_TRUE(wait_for([&] { return !exists(p.work("xhit.dat")) && !exists(p.work("setcached.dat")); }, 30000));
  EXPECT_TRUE(wait_for([&] { return p.writer.log().find("setcached hit from readonly slave (t.ro)") !=
                                    std::string::npos; }, 30000))
      << p.writer.log();
  close(fd);
}

// The reader's GROUP follows the writer within a second or two, as its
// reads by number do, and a group made at the writer is known to the
// reader as soon: it selects it and takes a post to it.
TEST(readonly_e2e, the_readers_group_follows_the_writers_new_articles_and_groups_at_once) {
  readonly_pair p;
  std::string stat;
  int fd = p.start_both(&stat);
  ASSERT_GE(fd, 0) << stat;
  long count = 0, low = 0, high = 0;
  ASSERT_EQ(std::sscanf(ask(fd, "GROUP t.ro\r\n").c_str(), "211 %ld %ld %ld", &count, &low, &high), 3);
  int w = p.writer.connect();
  ASSERT_GE(w, 0);
  tcp_read_line(w, 5000);
  auto seconds_until = [&](const std::string& command, const std::string& prefix) {
    auto t0 = std::chrono::steady_clock::now();
    std::string got;
    bool seen = wait_for([&] { return (got = ask(fd, command)).rfind(prefix, 0) == 0; }, 30000);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_TRUE(seen) << command << ": " << got;
    return took;
  };
  for (int round = 0; round < 3; round++) {
    std::string id = "<new" + std::to_string(round) + "@ro.test>";
    ASSERT_EQ(ihave(w, id, article(id)), "235 article transferred ok\r\n");
    std::string now = std::to_string(count + 1 + round) + " " + std::to_string(low) + " " +
                      std::to_string(high + 1 + round) + " ";
    EXPECT_LT(seconds_until("GROUP t.ro\r\n", "211 " + now), 4.0) << round;
  }
  close(w);

  kestrick_result r = kestrick_run(p.writer.dir, {"newgroup", "t.made", "y"});
  ASSERT_NE(r.out.find("281 Completed"), std::string::npos) << r.out;
  EXPECT_LT(seconds_until("GROUP t.made\r\n", "211 "), 4.0);
  ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  EXPECT_EQ(ask(fd, "From: r@example.org\r\nNewsgroups: t.made\r\nSubject: first\r\n\r\nbody\r\n.\r\n"),
            "240 article posted ok, wait 3 minutes for it to appear\r\n");
  close(fd);
}

// The reader hides what the writer cancels within a few seconds, without
// a link to it: from the cancels the writer appends to its cancel file,
// from the index once the writer's pass applied them and removed the file,
// and from the file the writer makes anew for the cancels after.
TEST(readonly_e2e, the_reader_hides_every_article_the_writer_cancels) {
  readonly_pair p;
  std::string stat;
  int fd = p.start_both(&stat, "CANCEL_STORE 1\n");
  ASSERT_GE(fd, 0) << stat;
  int w = p.writer.connect();
  ASSERT_GE(w, 0);
  tcp_read_line(w, 5000);
  auto cancel = [&](int n) {
    std::string id = "<c" + std::to_string(n) + "@ro.test>";
    return ihave(w, id,
                 "From: tester <t@example.org>\r\nNewsgroups: t.ro\r\nSubject: cmsg cancel <a" + std::to_string(n) +
                     "@ro.test>\r\nControl: cancel <a" + std::to_string(n) + "@ro.test>\r\nMessage-ID: " + id +
                     "\r\nDate: " + date_now() + "\r\nPath: a.peer!b.peer!c.peer!not-for-mail\r\n\r\ncancel\r\n");
  };
  auto hidden = [&](int n) {
    std::string id = "<a" + std::to_string(n) + "@ro.test>";
    return wait_for([&] { return ask(fd, "STAT " + id + "\r\n").substr(0, 4) == "430 "; }, 5000);
  };
  const std::string file = p.work("cancel2.dat");
  // One cancel waits in the file; the second starts the pass.
  ASSERT_EQ(cancel(1), "235 article transferred ok\r\n");
  ASSERT_EQ(ask(w, "STAT <a1@ro.test>\r\n").substr(0, 4), "430 ") << p.writer.log();
  EXPECT_TRUE(hidden(1));
  ASSERT_EQ(cancel(2), "235 article transferred ok\r\n");
  EXPECT_TRUE(hidden(2));
  ASSERT_TRUE(wait_for([&] { return !exists(file); }, 20000));
  ASSERT_EQ(cancel(3), "235 article transferred ok\r\n");
  EXPECT_TRUE(hidden(3));
  for (int n : {1, 2, 3}) EXPECT_EQ(ask(fd, "STAT <a" + std::to_string(n) + "@ro.test>\r\n").substr(0, 4), "430 ") << n;
  EXPECT_EQ(ask(fd, "STAT <a4@ro.test>\r\n").substr(0, 4), "223 ");
  close(w);
  close(fd);
}

TEST(readonly_e2e, a_history_switch_pauses_the_reader_which_then_reads_the_new_history) {
  readonly_pair p;
  std::string stat;
  int fd = p.start_both(&stat);
  ASSERT_GE(fd, 0) << stat;
  close(fd);

  time_t before = time(nullptr);
  pid_t manager = fork();
  if (manager == 0) {
    kestrick_run(p.writer.dir, {"rebuild"}, 60000);
    _exit(0);
  }
  // Both pause files (the writer's own and reader 1's) hold the time while
  // the writer switches, and go when it is done.
  std::string pause0, pause1;
  EXPECT_TRUE(wait_for([&] {
    pause0 = read_file(p.work("pause0.dat"));
    pause1 = read_file(p.work("pause1.dat"));
    return !pause0.empty() && !pause1.empty();
  }, 30000));
  for (const std::string& text : {pause0, pause1}) {
    long at = std::atol(text.c_str());
    EXPECT_GE(at, long(before) - 1) << text;
    EXPECT_LE(at, long(time(nullptr)) + 1) << text;
  }
  EXPECT_FALSE(exists(p.work("pause2.dat")));
  EXPECT_TRUE(wait_for([&] { return !exists(p.work("pause0.dat")) && !exists(p.work("pause1.dat")); }, 60000));
  int status = 0;
  waitpid(manager, &status, 0);

  std::string log;
  EXPECT_TRUE(wait_for([&] {
    log = read_file(p.reader.dir.file("log/torva.log"));
    return log.find("Reading new history file completed") != std::string::npos;
  }, 30000)) << log;
  EXPECT_NE(log.find("Master TORVA asked readers to pause for index switching"), std::string::npos);
  EXPECT_NE(log.find("Master TORVA said we can start again, yipee"), std::string::npos);
  fd = p.reader_session();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "STAT <a7@ro.test>\r\n").substr(0, 4), "223 ");
  close(fd);

  // flush.now is for a process's own slaves: the writer removes it at once.
  p.writer.dir.write("work/flush.now", "flushnow");
  EXPECT_TRUE(wait_for([&] { return !exists(p.work("flush.now")); }, 10000));
  EXPECT_EQ(p.writer.log().find("asked us to close database files"), std::string::npos);
}

TEST(readonly_e2e, a_post_on_the_reader_waits_in_a_file_that_a_restart_never_overwrites) {
  readonly_pair p;
  p.start_writer();
  // The writer would take the posts; here they must stay to be seen.
  ASSERT_TRUE(p.writer.stop());
  p.configure_reader();
  std::string posted[2];
  for (int run = 0; run < 2; run++) {
    p.reader.start();
    int fd = p.reader_session();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
    std::string text = "From: poster <p@example.org>\r\nNewsgroups: t.ro\r\nSubject: post " +
                       std::to_string(run) + "\r\n\r\nline one\r\n..dotted\r\n";
    tcp_send(fd, text + ".\r\n");
    EXPECT_EQ(tcp_read_line(fd, 10000), "240 article posted ok, wait 3 minutes for it to appear\r\n");
    close(fd);
    ASSERT_TRUE(p.reader.stop());
    posted[run] = read_file(p.work("post0_1_" + std::to_string(run) + ".rdr"));
    ASSERT_GE(posted[run].size(), 3u) << run;
    EXPECT_EQ(posted[run].substr(posted[run].size() - 3), ".\r\n");
    EXPECT_NE(posted[run].find("Subject: post " + std::to_string(run) + "\r\n"), std::string::npos);
    EXPECT_NE(posted[run].find("\r\n..dotted\r\n"), std::string::npos) << posted[run];
  }
  // The first post kept its file through the restart.
  EXPECT_EQ(read_file(p.work("post0_1_0.rdr")), posted[0]);
  EXPECT_FALSE(exists(p.work("post0_1_2.rdr")));
}

}  // namespace
