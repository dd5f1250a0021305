// vorn's command line, the local server's address and the links' set-up,
// queue records, send-file reading from the restart point, the restart
// point itself, the in-flight limit and the retry file.
#include "companions/vorn/vorn.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "companions/vorn/vorn_hooks.h"
#include "companions/vorn/vorn_slot.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"
#include "tests/vorn/vorn_fixture.h"

// Last: its TCP_NODELAY macro has the name of a configuration key.
#include <netinet/tcp.h>

namespace {

// argv from words; the strings live as long as the vector.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> out;
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

enum class verdict { run, help, refused };
verdict verdict_of(const cmdline& c) {
  return c.help ? verdict::help : c.fault.empty() ? verdict::run : verdict::refused;
}

TEST(vorn_args, sites_switches_and_refusals) {
  struct Case {
    std::vector<std::string> args;
    verdict result;
    const char* site;
    const char* stem;
    const char* smtp;
    const char* at;
    bool nostream;
  };
  const Case cases[] = {
      {{"vorn", "news.peer.org"}, verdict::run, "news.peer.org", "news.peer.org", "", "", false},
      {{"vorn", "-nostream", "127.0.0.1:1190", "-name", "siteb"},
       verdict::run, "127.0.0.1:1190", "siteb", "", "", true},
      {{"vorn", "-smtp", "mx.example.org", "peer", "-from", "a@b"},
       verdict::run, "peer", "peer", "mx.example.org", "", false},
      {{"vorn", "peer", "-at", "0,30", "*"}, verdict::run, "peer", "peer", "", "0,30 *", false},
      {{"vorn", "peer", "-name", "a", "-name", "b"}, verdict::run, "peer", "b", "", "", false},
      {{"vorn", "peer", "-mail", "list@example.org"}, verdict::run, "peer", "peer", "", "", false},
      {{"vorn", "peer", "-uucp", "/tmp/out"}, verdict::run, "peer", "peer", "", "", false},
      {{"vorn", "-fts", "peer"}, verdict::run, "peer", "peer", "", "", false},
      {{"vorn", "--help"}, verdict::help, "", "", "", "", false},
      {{"vorn", "-h"}, verdict::help, "", "", "", "", false},
      {{"vorn", "peer", "--help"}, verdict::help, "", "", "", "", false},
      // Refused, and so no run: no site, a second one, a switch that is not
      // one of vorn's, one short of its values.
      {{"vorn"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "-nostream"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "peer", "extra"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "-x", "peer"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "-help"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "-nostreaming", "peer"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "peer", "-at", "0"}, verdict::refused, "", "", "", "", false},
      // Times that never come: the run waited for ever.
      {{"vorn", "peer", "-at", "99", "99"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "peer", "-at", "0", "24"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "peer", "-at", "0,x", "*"}, verdict::refused, "", "", "", "", false},
      {{"vorn", "peer", "-at", "5-9", "1,13"}, verdict::run, "peer", "peer", "", "5-9 1,13", false},
      {{"vorn", "peer", "-name"}, verdict::refused, "", "", "", "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words = c.args;
    std::vector<char*> argv = argv_of(words);
    vorn_options o;
    std::string label = words.size() > 1 ? words[1] + " " + words.back() : "vorn";
    cmdline verdict_line = vorn_parse_args(int(words.size()), argv.data(), &o);
    ASSERT_EQ(verdict_of(verdict_line), c.result) << label << ": " << verdict_line.fault;
    if (c.result != verdict::run) continue;
    EXPECT_EQ(o.site, c.site) << label;
    EXPECT_EQ(o.stem, c.stem) << label;
    EXPECT_EQ(o.smtp_host, c.smtp) << label;
    EXPECT_EQ(o.at_spec, c.at) << label;
    EXPECT_EQ(o.nostream, c.nostream) << label;
  }
}

TEST(vorn_args, a_schedule_that_never_comes_is_refused_with_status_2) {
  std::vector<std::string> words = {"vorn", "peer", "-at", "99", "99"};
  std::vector<char*> argv = argv_of(words);
  vorn_options o;
  EXPECT_EQ(vorn_parse_args(int(words.size()), argv.data(), &o).fault,
            "-at 99 99: minute 99 is not 0 to 59");
  testing::internal::CaptureStderr();
  int status = vorn_main(int(words.size()), argv.data());
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 2);
  EXPECT_EQ(said.rfind("vorn: -at 99 99: minute 99 is not 0 to 59\n", 0), 0u) << said;
}

TEST(vorn_args, mail_uucp_and_full_text_modes) {
  std::vector<std::string> mail = {"vorn", "peer", "-mail", "list@example.org"};
  std::vector<std::string> fts = {"vorn", "-fts", "peer"};
  vorn_options o;
  std::vector<char*> argv = argv_of(mail);
  ASSERT_EQ(verdict_of(vorn_parse_args(int(mail.size()), argv.data(), &o)), verdict::run);
  EXPECT_EQ(o.mail, "list@example.org");
  EXPECT_FALSE(o.fts);
  argv = argv_of(fts);
  ASSERT_EQ(verdict_of(vorn_parse_args(int(fts.size()), argv.data(), &o)), verdict::run);
  EXPECT_TRUE(o.fts);
  EXPECT_TRUE(o.mail.empty());
  // The directory is a value, not the site; -crlf picks the line end.
  std::vector<std::string> uucp = {"vorn", "-uucp", "/var/spool/out", "-crlf", "peer"};
  argv = argv_of(uucp);
  ASSERT_EQ(verdict_of(vorn_parse_args(int(uucp.size()), argv.data(), &o)), verdict::run);
  EXPECT_EQ(o.uucp, "/var/spool/out");
  EXPECT_EQ(o.site, "peer");
  EXPECT_TRUE(o.crlf);
  EXPECT_FALSE(o.fts);
}

// The peer of a site is its to line; a site without one, or not in the
// file, is a host itself (the caller's fallback).
TEST(vorn_site_to, the_to_line_of_the_named_site) {
  temp_dir d;
  std::string path = d.write("newsfeeds.conf",
                             "# feeds\n"
                             "site me\n  groups *\n"
                             "site SiteB\n  groups comp.*,alt.*\n  to News.Peer.org:1190\n"
                             "site sitec groups * to 10.0.0.3 # inline\n"
                             "site sited\n  groups *\n");
  struct Case {
    const char* site;
    const char* to;
  } cases[] = {
      {"siteb", "news.peer.org:1190"}, {"SITEB", "news.peer.org:1190"}, {"sitec", "10.0.0.3"},
      {"sited", ""},                   {"me", ""},                      {"nosuch", ""},
      {"news.peer.org:1190", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(vorn_site_to(path.c_str(), c.site), c.to) << c.site;
  EXPECT_EQ(vorn_site_to(d.file("absent").c_str(), "siteb"), "");
}

TEST(vorn_args, debug_file_replaces_the_command_line_only_when_private) {
  temp_dir d;
  std::string path = d.write("vorn.debug", "vorn  peer:1190\t-nostream\nignored line\n");
  chmod(path.c_str(), 0644);
  EXPECT_EQ(vorn_debug_args(path.c_str()),
            (std::vector<std::string>{"vorn", "peer:1190", "-nostream"}));
  // Another user could rewrite what this run does.
  chmod(path.c_str(), 0666);
  EXPECT_TRUE(vorn_debug_args(path.c_str()).empty());
  EXPECT_TRUE(vorn_debug_args(d.file("absent").c_str()).empty());
}

// Loads a torva.conf of these lines for the test's span, then the one the
// test program started with again.
struct scoped_config {
  temp_dir d;
  std::string saved = config_file_name();
  explicit scoped_config(const std::string& text) {
    config_file_set(d.write("torva.conf", text + "WORKAREA " + d.path + "\n").c_str());
    config_read();
  }
  ~scoped_config() {
    config_file_set(saved.c_str());
    config_read();
  }
};

TEST(vorn_links_setup, the_local_server_takes_the_port_of_torva_conf) {
  struct Case {
    const char* conf;
    const char* site;
  };
  const Case cases[] = {
      {"MYNAME 127.0.0.1\nPORT 1190\n", "127.0.0.1:1190"},
      // MYNAME is the server's name: the server is where it listens.
      {"MYNAME news.example.org\nPORT 1190\n", "127.0.0.1:1190"},
      {"MYNAME news.example.org\nPORT 1190\nBIND_IN 127.0.0.5\n", "127.0.0.5:1190"},
      // A port of MYNAME's own wins.
      {"MYNAME 127.0.0.1:2119\nPORT 1190\n", "127.0.0.1:2119"},
      // Neither: the NNTP port.
      {"MYNAME 127.0.0.1\n", "127.0.0.1:119"},
      {"MYNAME 127.0.0.1\nPORT 0\n", "127.0.0.1:119"},
      // A group: its master, which stores and feeds.
      {"MYNAME news.example.org\nPORT 1190\nSLAVE_N 4\nSLAVE_PORTS 8000\n", "127.0.0.1:8000"},
  };
  for (const Case& c : cases) {
    scoped_config conf(c.conf);
    EXPECT_EQ(vorn_local_site(), c.site) << c.conf;
  }
}

// Both links send small segments at once, even where the server's own
// setting keeps the system's delay.
TEST(vorn_links_setup, both_links_send_small_segments_at_once) {
  int port = 0;
  int listener = tcp_listen_any(&port);
  ASSERT_GE(listener, 0);
  std::string here = "127.0.0.1:" + std::to_string(port);
  scoped_config conf("MYNAME " + here + "\nTCP_NODELAY false\n");
  nntp_sockinit();
  vorn_state& v = vorn_run();
  v = vorn_state{};
  v.opt.site = v.peer = here;
  vorn_open_links();
  ASSERT_GE(v.local, 0);
  ASSERT_GE(v.dest, 0);
  for (int chan : {v.local, v.dest}) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(nntp_socket(chan), IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << "channel " << chan;
    chan_close_now(chan);
  }
  v = vorn_state{};
  close(listener);
}

TEST(vorn_records, message_id_group_and_number) {
  struct Case {
    const char* record;
    const char* msgid;
    const char* group;
    const char* number;
  };
  const Case cases[] = {
      {"<a@b> misc.test:12:3:400:2000:0:1\n", "<a@b>", "misc.test", "12"},
      {"<a@b>\tmisc.test:12 f:3\n", "<a@b>", "misc.test", "12"},
      {"<local> #local:5\n", "<local>", "#local", "5"},
      {"<a@b> misc.test\n", "<a@b>", "misc.test", "NOMSGID"},
      {"<a@b>\n", "<a@b>", "NOMSGID", "NOMSGID"},
      {"\n", "NOMSGID", "NOMSGID", "NOMSGID"},
      {"   \n", "NOMSGID", "NOMSGID", "NOMSGID"},
  };
  for (const Case& c : cases) {
    vorn_fields f = vorn_record_fields(c.record);
    EXPECT_EQ(f.msgid, c.msgid) << c.record;
    EXPECT_EQ(f.group, c.group) << c.record;
    EXPECT_EQ(f.number, c.number) << c.record;
  }
}

// A run state whose work files live in a temporary directory; the links are
// closed, so commands go nowhere.
class vorn_queue : public ::testing::Test {
 protected:
  temp_dir d;
  vorn_state& v = vorn_run();

  void SetUp() override { vorn_reset(d); }
  void TearDown() override {
    vorn_close_queue();
    vorn_slots_clear();
  }

  void write_send(int n) { vorn_write_send(d, n); }
  static std::string line(int i) { return vorn_line(i); }
  std::string next_line() {
    char buf[VORN_RECORD];
    return v.send && std::fgets(buf, sizeof buf, v.send) ? buf : "";
  }
};

TEST_F(vorn_queue, send_file_opens_after_the_restart_point) {
  struct Case {
    const char* upto;  // null: no STEM.upto
    int next;          // the first record to send
    bool upto_kept;
  };
  const Case cases[] = {
      {nullptr, 1, false},
      {"", 1, true},
      {"NOMSGID\n", 1, true},
      {"<3@x>\n", 4, true},
      {"<6@x>\n", 0, true},  // the last record: nothing left
      // Not in the file: everything is sent again and the point forgotten.
      {"<99@x>\n", 1, false},
  };
  for (const Case& c : cases) {
    SetUp();
    write_send(6);
    if (c.upto) d.write("siteb.upto", c.upto);
    ASSERT_EQ(vorn_open_queue(), 1);
    std::string label = c.upto ? c.upto : "(none)";
    EXPECT_EQ(next_line(), c.next ? line(c.next) : "") << label;
    EXPECT_EQ(file_present(v.upto_path), c.upto_kept) << label;
    EXPECT_NE(v.reque, nullptr) << label;
    vorn_close_queue();
  }
}

TEST_F(vorn_queue, missing_send_file_fails_the_opening) {
  EXPECT_EQ(vorn_open_queue(), 0);
  EXPECT_EQ(v.send, nullptr);
}

TEST_F(vorn_queue, restart_point_passes_only_records_finished_in_order) {
  struct Step {
    long seq;           // record finished
    const char* upto;   // STEM.upto after a checkpoint ("" none yet)
  };
  // Record 2 and 3 finish before 1 (CHECK refusals while 1's TAKETHIS is
  // outstanding): a stop then must resend 1.
  const Step steps[] = {{2, ""}, {3, ""}, {1, "<3@x>\n"}, {5, "<3@x>\n"}, {4, "<5@x>\n"}};
  for (const Step& s : steps) {
    vorn_finished(s.seq, line(int(s.seq)).c_str());
    vorn_checkpoint();
    EXPECT_EQ(read_file(v.upto_path), s.upto) << s.seq;
  }
  // A record finished twice does not move the point back.
  vorn_finished(2, line(2).c_str());
  vorn_checkpoint();
  EXPECT_EQ(read_file(v.upto_path), "<5@x>\n");
}

TEST_F(vorn_queue, at_most_five_records_are_in_flight) {
  write_send(8);
  ASSERT_EQ(vorn_open_queue(), 1);
  vorn_fill();
  EXPECT_EQ(v.read, 5);
  EXPECT_EQ(v.nget, 5);
  EXPECT_EQ(v.fifo_count, 5);
  EXPECT_EQ(v.fifo[0].record, line(1));
  EXPECT_EQ(v.fifo[4].seq, 5);
  vorn_fill();
  EXPECT_EQ(v.read, 5) << "no record is read while five are in flight";

  // The head's article arrives: it moves into a slot and still counts.
  string_object* art = str_new();
  str_set(art, "Message-ID: <1@x>\r\n\r\nbody\r\n");
  vorn_queue_article(art);
  EXPECT_EQ(v.nsendque, 1);
  EXPECT_EQ(v.read, 5);
  EXPECT_EQ(vorn_slots()[0].msgid, "<1@x>");
  EXPECT_EQ(vorn_slots()[0].state, slot_state::READY);
  str_free(art);
}

// A full-text run keeps a wide window of articles asked for and asks again
// in batches of half of it, not one article at a time.
TEST_F(vorn_queue, full_text_runs_ask_for_articles_in_batches) {
  v.opt.fts = true;
  write_send(200);
  ASSERT_EQ(vorn_open_queue(), 1);
  vorn_fill();
  EXPECT_EQ(v.nget, VORN_FTS_INFLIGHT);
  EXPECT_EQ(v.read, VORN_FTS_INFLIGHT);
  // Articles the local server does not have leave the window as arrivals do.
  const int chan = 3;
  v.state[chan] = link_state::article_status;
  for (int i = 1; i < VORN_FTS_INFLIGHT / 2; i++) vorn_record(chan, "430 no such\r\n", 13);
  EXPECT_EQ(v.read, VORN_FTS_INFLIGHT) << "no record is asked for alone";
  vorn_record(chan, "430 no such\r\n", 13);
  EXPECT_EQ(v.nget, VORN_FTS_INFLIGHT);
  EXPECT_EQ(v.read, VORN_FTS_INFLIGHT + VORN_FTS_INFLIGHT / 2);
  EXPECT_EQ(v.fifo[0].seq, VORN_FTS_INFLIGHT / 2 + 1);
  EXPECT_EQ(v.fifo[VORN_FTS_INFLIGHT - 1].record, line(VORN_FTS_INFLIGHT + VORN_FTS_INFLIGHT / 2));
}

TEST_F(vorn_queue, short_records_are_counted_but_not_fetched) {
  d.write("siteb.send", line(1) + "x\n" + "\n" + line(4));
  ASSERT_EQ(vorn_open_queue(), 1);
  vorn_fill();
  EXPECT_EQ(v.read, 4);
  EXPECT_EQ(v.nget, 2);
  EXPECT_EQ(v.fifo[1].record, line(4));
  EXPECT_TRUE(std::feof(v.send));
}

TEST_F(vorn_queue, requeued_records_are_appended_as_read) {
  d.write("siteb.reque", "<0@x> misc.test:9\n");
  vorn_requeue(2, "<1@x> misc.test:1:1:0:100:0:0 f:2\n");
  vorn_requeue(3, "<2@x>\tmisc.test:2\n");
  vorn_close_queue();
  EXPECT_EQ(read_file(v.reque_path),
            "<0@x> misc.test:9\n<1@x> misc.test:1:1:0:100:0:0 f:2\n<2@x>\tmisc.test:2\n");
}

TEST_F(vorn_queue, streaming_replies_find_their_slot) {
  vorn_slot* s = vorn_slots();
  s[1].state = slot_state::CHECK;
  s[1].msgid = "<a@b>";
  s[4].state = slot_state::CHECK;
  s[4].msgid = "<c@d>";
  struct Case {
    const char* reply;
    int slot;
  };
  const Case cases[] = {
      {"238 <a@b>\r\n", 1},
      {"438 <c@d>\r\n", 4},
      {"239\t<c@d>trailing text\r\n", 4},
      {"238 <c@d> already here\r\n", 4},
      {"238 <a@b\r\n", -1},
      {"238 <zz@b>\r\n", -1},
      {"400\r\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(vorn_slot_of_reply(c.reply), c.slot) << c.reply;

  // A record queued twice: the reply goes to the copy that was offered.
  s[0].state = slot_state::READY;
  s[0].msgid = "<c@d>";
  EXPECT_EQ(vorn_slot_of_reply("238 <c@d>\r\n"), 4);
  s[4].state = slot_state::SENDING;
  s[2].state = slot_state::CHECK;
  s[2].msgid = "<c@d>";
  v.dest = 9;
  v.state[9] = link_state::takethis_replies;
  EXPECT_EQ(vorn_slot_of_reply("239 <c@d>\r\n"), 4);
  v.state[9] = link_state::check_replies;
  EXPECT_EQ(vorn_slot_of_reply("238 <c@d>\r\n"), 2);
}

TEST(vorn_log, lines_carry_the_clock_and_debug_lines_are_dropped) {
  temp_dir d;
  std::string path = d.file("siteb.log");
  d.write("siteb.log", "from the last run\n");
  vorn_log_open(path.c_str());
  vorn_log_line(L_INFO, "first\n");
  vorn_log_line(L_DEBUG, "not written\n");
  vorn_log_line(L_ERROR, "second\n");
  vorn_log_close();
  std::string text = read_file(path);
  // "DD HH:MM:SS: text"
  ASSERT_GE(text.size(), 13u);
  EXPECT_EQ(text.substr(11, 8), ": first\n");
  EXPECT_EQ(text.find("from the last run"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_NE(text.find(": second\n"), std::string::npos);
}

TEST(vorn_schedule, a_run_starts_at_most_once_in_a_matching_minute) {
  struct Step {
    time_t now;
    bool due;
    time_t last;  // afterwards
  };
  // Minutes 0 and 30: a run that ends 40 s into minute 0 waits for 30.
  const time_t t0 = 1800000000;
  const Step steps[] = {
      {t0, true, t0}, {t0 + 45, false, t0}, {t0 + 69, false, t0},
      {t0 + 1800, true, t0 + 1800}, {t0 + 1870, true, t0 + 1870},
  };
  time_t last = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(vorn_schedule_due(s.now, &last), s.due) << s.now - t0;
    EXPECT_EQ(last, s.last) << s.now - t0;
  }
}

TEST(vorn_hooks, library_names_and_a_fatal_condition) {
  EXPECT_STREQ(group_name_lc(3, "file", 1), "(nogroupname)");
  EXPECT_STREQ(chan_ipname(3), "noipname");
  EXPECT_EQ(diskuse_get(), 100000);
}

// The exit status tells a scheduler whether the run did all it should: 0
// when the queue was read to its end and every record was sent, refused
// for good or requeued; 1 when the run was cut short (its queue files are
// kept for the next run) or a record could not be requeued.
TEST(vorn_finishDeathTest, the_exit_status_tells_whether_the_run_did_all_it_should) {
  struct Case {
    const char* what;
    bool done;
    bool requeue_fails;
    int status;
    bool send_kept;
  };
  const Case cases[] = {
      {"finished", true, false, 0, false},
      {"cut short", false, false, 1, true},
      {"finished, a record not requeued", true, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    vorn_write_send(d, 3);
    EXPECT_EXIT(
        {
          vorn_reset(d);
          log_level_set_value(L_INFO);
          log_set_writer(vorn_log_line);
          vorn_log_open(d.file("siteb.log").c_str());
          if (c.requeue_fails) {
            vorn_run().reque_path = d.path;
            vorn_requeue(-1, vorn_line(2).c_str());
          }
          vorn_finish(c.done);
        },
        testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(file_present(d.file("siteb.send")), c.send_kept);
    std::string log = read_file(d.file("siteb.log"));
    EXPECT_NE(log.find(": Exit completed\n"), std::string::npos) << log;
  }
}

TEST(vorn_hooksDeathTest, a_fatal_library_condition_ends_with_the_statistics) {
  temp_dir d;
  std::string path = d.file("siteb.log");
  EXPECT_EXIT(
      {
        log_level_set_value(L_INFO);
        log_set_writer(vorn_log_line);
        vorn_log_open(path.c_str());
        vorn_run().read = 7;
        torva_exit("out of memory", "mem.cpp", 10);
      },
      testing::ExitedWithCode(1), "");
  std::string log = read_file(path);
  EXPECT_NE(log.find(": TORVA_EXIT out of memory\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": 7 read, 0 sent, 0 rejected, 0 requeued"), std::string::npos) << log;
  EXPECT_NE(log.find(": Exit completed\n"), std::string::npos) << log;
}

}  // namespace
