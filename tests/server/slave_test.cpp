// The master and slave link, the launcher link and the read-only files at
// unit level: ports, the batch, the password and direction checks, the
// request deadlines with a moved clock, the expire quantum, tellmast.dat
// and the read-only post files.
#include "server/slave.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

#include "lib/lib_file.h"
#include "lib/lib_proc.h"
#include "lib/lib_time.h"
#include "lib/manager_password.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "server/jorsil_link.h"
#include "server/login_fail.h"
#include "server/readers.h"
#include "server/torva_start.h"
#include "store/db_cancel.h"
#include "store/group.h"
#include "store/group_access.h"
#include "tests/nntp/ncmd_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/news_start.h"

namespace {

const std::string pw = "SlaveTestPw42";
// The processes of a group prove themselves with the manager key.
const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
long fake_ms = 0;
long fake_clock() { return fake_ms; }

struct slave_test : ncmd_test {
  void start(const std::string& extra = "") {
    setup("127.0.0.1:rp:::*\n", "t.one 0000000005 0000000001 y\n", extra);
    dir.write_private("t_WORKAREA/kestrick.pass", pw + "\n");
    dir.write_private("t_WORKAREA/manager.key", key);
    slave_table_reset();
    launcher_reset();
    readers_reset();
    master_reset();
    torva_roles_reset();
  }
  // Started as slave 1 of three, its master's port a listener of the
  // test's own: the listener, -1 when none could be had.
  int start_slave_one() {
    int port = 0;
    int listener = tcp_listen_any(&port);
    if (listener < 0) return -1;
    start("SLAVE_N 3\nSLAVE_PORTS " + std::to_string(port) + "\n");
    set_slave_number(1);
    return listener;
  }
  // A line as if it came over the link from the master.
  void from_master(const std::string& text) {
    std::string copy = text;
    ncmd_dispatch(master_link(), copy.data());
  }
  ~slave_test() override {
    master_set_clock(nullptr);
    master_reset();
    set_expire_mode(0);
    slave_table_reset();
    torva_roles_reset();
  }
};

TEST_F(slave_test, slave_ports_follow_slave_n_and_the_first_word_of_slave_ports) {
  struct Case {
    std::string conf;
    int n;
    std::string port;
  } cases[] = {
      {"", 2, ""},
      {"SLAVE_N 1\n", 2, ""},
      {"SLAVE_N 3\n", 0, "7500"},
      {"SLAVE_N 3\n", 2, "7502"},
      {"SLAVE_N 3\nSLAVE_PORTS 9000 9100\n", 1, "9001"},
  };
  for (const Case& c : cases) {
    start(c.conf);
    EXPECT_EQ(slave_port_of(c.n), c.port) << c.conf << c.n;
  }
}

TEST_F(slave_test, setslave_with_the_password_registers_a_slave_and_batches_its_notices) {
  start();
  slave_tell_xactive(0, 1, 5, 5, 'y', 'y');
  EXPECT_EQ(slave_batch_text(), "");  // nobody to tell yet
  cmd("xtslave WRONG setslave 1");
  EXPECT_EQ(slave_count(), 0);
  EXPECT_FALSE(chan_is_trusted(ch));
  cmd("xtslave " + key + " setslave 1");
  EXPECT_EQ(slave_count(), 1);
  EXPECT_TRUE(chan_is_trusted(ch));
  int g = group_find("t.one");
  slave_tell_xactive(g, 1, 5, 5, 'y', char(200));
  EXPECT_EQ(slave_batch_text(), "xactive " + std::to_string(group_gid(g)) + " 1 5 5 y y\r\n");
  slave_xactive_stop(1);
  slave_tell_xactive(g, 1, 6, 6, 'y', 'y');
  slave_xactive_stop(0);
  EXPECT_EQ(slave_batch_text().find(" 1 6 6 "), std::string::npos);
  // Orders meant for slaves are not taken by the master.
  cmd("xtslave " + key + " newgroup t.forced y 7");
  EXPECT_LT(group_find("t.forced"), 0);
  slave_batch_flush();
  EXPECT_EQ(slave_batch_text(), "");
  EXPECT_NE(drain().find("xactive "), std::string::npos);
}

// A group that takes many articles between two sends is told once, with
// its newest range, after the new buckets that range may point into; the
// batch leaves at the end of a loop pass once it has waited its moment, so
// the slaves are woken a few times a second however fast articles come.
TEST_F(slave_test, a_busy_groups_ranges_go_once_a_batch_after_its_buckets) {
  start();
  cmd("xtslave " + key + " setslave 1");
  ASSERT_EQ(slave_count(), 1);
  drain();
  int g = group_find("t.one");
  const std::string gid = std::to_string(group_gid(g));
  for (long high = 6; high <= 500; high++) slave_tell_xactive(g, 1, high, high, 'y', 'y');
  slave_tell_xbucket(3, 0, 1);
  slave_tell_xactive(g, 1, 501, 501, 'y', 'y');
  const std::string sent = "xtslave " + key + " xbucket 3 0 1\r\nxactive " + gid + " 1 501 501 y y\r\n";
  EXPECT_EQ(slave_batch_text(), sent);
  // The first pass after a quiet while sends at once.
  long t = mono_ms() + 3600000;
  slave_batch_pass(t);
  EXPECT_EQ(drain(), sent);
  // Within 50 ms of it a pass keeps the next; the pass after sends it.
  slave_tell_xactive(g, 1, 502, 502, 'y', 'y');
  slave_tell_xactive(g, 1, 503, 503, 'y', 'y');
  slave_batch_pass(t + 49);
  EXPECT_EQ(drain(), "");
  slave_batch_pass(t + 50);
  EXPECT_EQ(drain(), "xactive " + gid + " 1 503 503 y y\r\n");
  EXPECT_EQ(slave_batch_text(), "");
}

// A slave that links hears every group's range as the master has it now,
// and then "xsync 0", the end of its catch-up; with SLAVE_BYFILE it reads
// the ranges from the files and hears the end alone.
TEST_F(slave_test, a_linking_slave_is_told_every_range_and_then_the_end_of_its_catch_up) {
  struct Case {
    std::string conf;
    bool ranges;
  } cases[] = {{"", true}, {"SLAVE_BYFILE true\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    start(c.conf);
    int g = group_find("t.one");
    ASSERT_GE(g, 0);
    setend(g, 9);
    setrange(g, 7);
    group_create("t.two", "me", "m", "");
    int two = group_find("t.two");
    ASSERT_GE(two, 0);
    slave_batch_flush();
    std::string sent = cmd("xtslave " + key + " setslave 1");
    ASSERT_EQ(slave_count(), 1);
    std::string end = "xtslave " + key + " xsync 0\r\n";
    ASSERT_GE(sent.size(), end.size()) << sent;
    EXPECT_EQ(sent.substr(sent.size() - end.size()), end) << sent;
    std::string one = "xactive " + std::to_string(group_gid(g)) + " " + std::to_string(getstart_raw(g)) + " 9 7 ";
    std::string two_line = "xactive " + std::to_string(group_gid(two)) + " ";
    EXPECT_EQ(sent.find(one) != std::string::npos, c.ranges) << sent;
    EXPECT_EQ(sent.find(two_line) != std::string::npos, c.ranges) << sent;
    EXPECT_LT(sent.find("newgroup t.two m "), sent.find(end)) << sent;
  }
}

// The catch-up of a big group table goes out as the link takes it: all at
// once it would pass the output limit and the link would be closed (and
// opened again, and closed ...).
TEST_F(slave_test, a_big_tables_catch_up_goes_out_as_the_link_takes_it) {
  const int groups = 150000;
  std::string table;
  for (int i = 0; i < groups; i++) table += "t.g" + std::to_string(i) + " 0000000005 0000000001 y\n";
  setup("127.0.0.1:rp:::*\n", table, "MAX_GROUPS 200000\n");
  dir.write_private("t_WORKAREA/manager.key", key);
  slave_table_reset();
  master_reset();
  torva_roles_reset();
  ASSERT_GE(group_find(("t.g" + std::to_string(groups - 1)).c_str()), 0);
  int client = -1, server = -1;
  ASSERT_TRUE(tcp_pair(&client, &server));
  int link = nntp_adopt(server, "127.0.0.1", nullptr);
  ASSERT_GE(link, 0);
  tcp_read_line(client, 2000);
  std::string line = "xtslave " + key + " setslave 1";
  ncmd_dispatch(link, line.data());
  const std::string end = "xtslave " + key + " xsync 0\r\n";
  std::string got;
  for (int rounds = 0; rounds < 100000 && got.find(end) == std::string::npos; rounds++) {
    ASSERT_TRUE(nntp_isopen(link)) << "closed after " << got.size() << " bytes";
    EXPECT_LE(nntp_outsz(link), 1 << 20);
    while (nntp_pending(link)) nntp_write_now(link);
    got += tcp_read(client, 1 << 20, 20);
    slave_catch_up_steps();
  }
  ASSERT_NE(got.find(end), std::string::npos) << got.size();
  EXPECT_EQ(got.size() - got.find(end), end.size()) << "the end comes last";
  size_t lines = 0;
  for (size_t at = got.find("xactive "); at != std::string::npos; at = got.find("xactive ", at + 1)) lines++;
  EXPECT_EQ(lines, size_t(group_count()));
  close(client);
}

TEST_F(slave_test, five_wrong_link_passwords_close_the_connection_and_none_is_logged) {
  start();
  log_capture log;
  for (int i = 0; i < 4; i++) cmd("xtslave Guess" + std::to_string(i) + " xhit t.one");
  EXPECT_TRUE(nntp_isopen(ch) && !nntp_closing(ch));
  cmd("xjorsil GuessJ");
  EXPECT_TRUE(nntp_closing(ch) || !nntp_isopen(ch));
  EXPECT_EQ(launcher_channel(), -1);
  EXPECT_EQ(log.text().find("Guess"), std::string::npos);
}

TEST_F(slave_test, the_launcher_hello_needs_the_key) {
  start();
  EXPECT_EQ(cmd("xjorsil"), "");
  EXPECT_EQ(launcher_channel(), -1);
  EXPECT_EQ(cmd("xjorsil " + key), "Hi there jorsil, nice to hear from you\r\n");
  EXPECT_EQ(launcher_channel(), ch);
}

// The link words take the key alone: the manager password there is refused
// like any guess, so they are no door to try passwords through, and what
// is given there never counts against the address's manager logins.
TEST_F(slave_test, the_link_words_never_take_the_manager_password) {
  start();
  for (const std::string& line : {"xtslave " + pw + " setslave 1", "xjorsil " + pw}) {
    close_channel();
    open_channel();
    EXPECT_EQ(cmd(line), "") << line;
    EXPECT_EQ(slave_count(), 0);
    EXPECT_EQ(launcher_channel(), -1);
    EXPECT_FALSE(chan_is_trusted(ch));
  }
  close_channel();
  open_channel();
  EXPECT_EQ(cmd("xtrealip 127.0.0.9 127.0.0.1 " + pw + " 119 4000"), "502 Permission denied\r\n");
  EXPECT_STREQ(chan_ipnum(ch), "127.0.0.1");
  for (int i = 0; i < 10; i++) {
    close_channel();
    open_channel();
    cmd("xtslave Guess" + std::to_string(i) + " xhit t.one");
  }
  EXPECT_EQ(login_lock_left(login_kind::manager, "127.0.0.1"), 0);
}

TEST_F(slave_test, a_relayed_address_with_a_wrong_password_is_refused_and_closed) {
  start();
  EXPECT_EQ(cmd("xtrealip 1.2.3.4"), "502 Permission denied\r\n");
  EXPECT_TRUE(nntp_closing(ch) || !nntp_isopen(ch));
  open_channel();
  cmd("xtrealip 127.0.0.9 127.0.0.1 " + key + " 119 4000");
  EXPECT_STREQ(chan_ipnum(ch), "127.0.0.9");
}

// A lookup the master does not answer is answered 430 at its deadline,
// which wakes the reader's channel; the text is the command's own.
TEST_F(slave_test, a_lookup_without_an_answer_gets_430_at_its_deadline) {
  struct Case {
    int type;
    const char* line;
    const char* missing;
  } cases[] = {
      {MASTER_ARTICLE, nullptr, "430 no such article found\r\n"},
      {MASTER_STAT, nullptr, "430 no such article found\r\n"},
      {MASTER_XHDR, "XHDR subject <a@b>", "430 item not found\r\n"},
      {MASTER_XPAT, "XPAT subject <a@b> *", "430 item not found\r\n"},
  };
  start();
  fake_ms = 1000000;
  master_set_clock(fake_clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    master_lookup(ch, "<a@b>", c.type, c.line);
    EXPECT_TRUE(nntp_noselect(ch));
    EXPECT_EQ(nntp_slot(ch)->deadline_ms, fake_ms + MASTER_LOOKUP_MS);
    fake_ms += MASTER_LOOKUP_MS - 1;
    EXPECT_EQ(master_request_held(ch), 1) << "the reader's input waits";
    slave_request_timeout(ch);
    EXPECT_EQ(drain(), "");
    fake_ms += 1;
    EXPECT_EQ(master_request_held(ch), 1);
    EXPECT_EQ(drain(), c.missing);
    EXPECT_FALSE(nntp_noselect(ch));
    EXPECT_EQ(master_request_held(ch), 0) << "its input is read again";
  }
}

// A lookup that went out on a link that closed goes again on the next one;
// its answer reaches the reader once, an answer that comes after it (the
// one of the old link, say) is dropped.
TEST_F(slave_test, a_lookup_goes_again_on_a_new_link_and_a_second_answer_is_dropped) {
  int listener = start_slave_one();
  ASSERT_GE(listener, 0);
  fake_ms = 5000000;
  master_set_clock(fake_clock);
  // The link's next line at the stand-in master.
  auto link_line = [&](int fd) {
    while (master_link() >= 0 && nntp_pending(master_link())) nntp_write_now(master_link());
    return tcp_read_line(fd, 2000);
  };
  master_open();
  int first = accept(listener, nullptr, nullptr);
  ASSERT_GE(first, 0);
  EXPECT_EQ(link_line(first), "xtslave " + key + " setslave 1\r\n");
  master_lookup(ch, "<again@b>", MASTER_STAT);
  const std::string lookup = "xhlookup " + std::to_string(ch) + " <again@b>\r\n";
  EXPECT_EQ(link_line(first), lookup);
  // The master goes away: the slave sees its link close.
  close(first);
  for (int i = 0; i < 50 && master_link() >= 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    chan_read_input(master_link());
  }
  ASSERT_EQ(master_link(), -1);
  fake_ms += 1000;
  master_link_retry();
  int second = accept(listener, nullptr, nullptr);
  ASSERT_GE(second, 0);
  EXPECT_EQ(link_line(second), "xtslave " + key + " setslave 1\r\n");
  EXPECT_EQ(link_line(second), lookup);
  log_capture log;
  for (int i = 0; i < 2; i++) {
    std::string answer = "xhresult " + std::to_string(ch) + " <again@b> $unknown$ 0";
    ncmd_dispatch(master_link(), answer.data());
  }
  EXPECT_EQ(drain(), "430 no such article found\r\n");
  EXPECT_FALSE(nntp_noselect(ch));
  EXPECT_NE(log.text().find("Got response for timed out request on chan"), std::string::npos);
  chan_close_now(master_link());
  master_reset();
  close(second);
  close(listener);
}

// A slave holds its readers from its start until the master's catch-up
// ("xsync 0") has come over its link; a manager's xsync on the way does
// not end the wait, and without any the wait ends after its bound.
TEST_F(slave_test, a_slave_takes_readers_once_its_catch_up_came_or_its_wait_ended) {
  int listener = start_slave_one();
  ASSERT_GE(listener, 0);
  master_open();
  ASSERT_GE(master_link(), 0);
  master_hold_readers(1000);
  EXPECT_TRUE(master_readers_held());
  from_master("xtslave " + key + " xsync 7");
  EXPECT_TRUE(master_readers_held()) << "a manager's sync is not the catch-up";
  from_master("xtslave " + key + " xsync 0");
  EXPECT_FALSE(master_readers_held());

  master_hold_readers(2000);
  master_hold_sweep(2000 + MASTER_CATCH_UP_SECONDS - 1);
  EXPECT_TRUE(master_readers_held());
  master_hold_sweep(2000 + MASTER_CATCH_UP_SECONDS);
  EXPECT_FALSE(master_readers_held());
  chan_close_now(master_link());
  master_reset();
  close(listener);
}

// A slave takes the master's status of a group as it is told it, also a
// removal: GROUP, LISTGROUP and LIST then answer as the master's do. A
// removal of a group the slave never read is passed over quietly.
TEST_F(slave_test, a_slave_takes_the_masters_deletion_and_removal_of_a_group) {
  int listener = start_slave_one();
  ASSERT_GE(listener, 0);
  master_open();
  ASSERT_GE(master_link(), 0);
  int g = group_find("t.one");
  ASSERT_GE(g, 0);
  std::string gid = std::to_string(group_gid(g));
  struct Case {
    char status;
    std::string group, listgroup, list;
  } cases[] = {
      {'d', "411 group did exist but has been deleted\r\n", "211 Article list follows\r\n.\r\n",
       "215 list active t.one\r\n.\r\n"},
      {'y', "211 3 2 4 t.one selected\r\n", "211 Article list follows\r\n.\r\n",
       "215 list active t.one\r\nt.one 4 2 y\r\n.\r\n"},
      {'g', "411 no such news group\r\n", "412 no such newsgroup\r\n", "503 newsgroup not found\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    from_master("xactive " + gid + " 2 4 3 n " + c.status);
    EXPECT_EQ(cmd("GROUP t.one"), c.group);
    chan_set_group(ch, -1);
    EXPECT_EQ(cmd("LISTGROUP t.one"), c.listgroup);
    EXPECT_EQ(cmd("LIST ACTIVE t.one"), c.list);
  }
  log_capture log;
  from_master("xactive " + gid + " 2 4 3 n g");
  from_master("xactive 4900 1 1 0 n g");
  EXPECT_EQ(log.text().find("invalid gid"), std::string::npos) << log.text();
  from_master("xactive 4901 1 1 0 n y");
  EXPECT_NE(log.text().find("slave: invalid gid 4901, restart slaves"), std::string::npos);
  chan_close_now(master_link());
  master_reset();
  close(listener);
}

// A slave that links hears the status of the groups the master deleted or
// took out of its table too, so that it answers for them as the master.
TEST_F(slave_test, a_linking_slave_hears_of_deleted_and_removed_groups) {
  start();
  group_create("t.two", "me", "y", "");
  group_create("t.three", "me", "y", "");
  int two = group_find("t.two"), three = group_find("t.three");
  ASSERT_GE(three, 0);
  std::string two_gid = std::to_string(group_gid(two)), three_gid = std::to_string(group_gid(three));
  rmgroup(two);
  rmgroup(three);
  removenow(three);
  slave_batch_flush();
  std::string sent = cmd("xtslave " + key + " setslave 1");
  EXPECT_NE(sent.find("xactive " + two_gid + " 3 2 0 n d\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("xactive " + three_gid + " 3 2 0 n g\r\n"), std::string::npos) << sent;
}

// A slave hands a word that changes what the group serves to its master on
// a connection of its own and passes the master's answer on; the manager
// hears when the master cannot be reached or closes before it answered. A
// word about the slave itself it answers alone.
TEST_F(slave_test, a_slave_passes_a_group_word_to_its_master_and_the_answer_back) {
  int listener = start_slave_one();
  ASSERT_GE(listener, 0);
  const std::string fcmd = "fcmd " + pw + " ";
  // The connection the slave opened, accepted by the stand-in master; the
  // slave's end of it.
  auto master_side = [&](int* relay) {
    int fd = accept(listener, nullptr, nullptr);
    *relay = -1;
    for (int c = 0; c < chan_slot_count(); c++)
      if (c != ch && chan_isopen(c) && chan_opened_outward(c)) *relay = c;
    return fd;
  };
  struct Case {
    std::string answer;  // what the master sends after its greeting
    bool closes;         // and then it closes
    std::string heard;   // what the manager hears
  } cases[] = {
      {" New group {t.relayed}\r\n281 Completed\r\n205 closing connection - goodbye!\r\n", false,
       " New group {t.relayed}\r\n281 Completed\r\n"},
      {" New group {t.relayed}\r\n", true,
       " New group {t.relayed}\r\n500 the master closed the connection before it answered\r\n281 Completed\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmd(fcmd + "newgroup t.relayed y"), "") << "the answer waits for the master";
    EXPECT_TRUE(nntp_noselect(ch));
    int relay = -1;
    int fd = master_side(&relay);
    ASSERT_GE(fd, 0);
    ASSERT_GE(relay, 0);
    while (nntp_pending(relay)) nntp_write_now(relay);
    EXPECT_EQ(tcp_read_line(fd, 2000), "xtslave " + key + " manager newgroup t.relayed y\r\n");
    EXPECT_EQ(tcp_read_line(fd, 2000), "quit\r\n");
    tcp_send(fd, "200 stand-in master, S0, posting OK\r\n" + c.answer);
    if (c.closes) close(fd);
    for (int i = 0; i < 50 && nntp_noselect(ch); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // for the bytes to cross
      if (chan_isopen(relay)) chan_read_input(relay);
    }
    EXPECT_EQ(drain(), c.heard);
    EXPECT_FALSE(nntp_noselect(ch));
    EXPECT_FALSE(chan_isopen(relay) && chan_opened_outward(relay));
    if (!c.closes) close(fd);
  }
  EXPECT_LT(group_find("t.relayed"), 0) << "the master makes the group, not the slave";
  // A word of the slave's own never leaves it.
  EXPECT_NE(cmd(fcmd + "showcon").find("281 Completed\r\n"), std::string::npos);
  // Nobody listening: the manager hears so as the connection fails.
  close(listener);
  EXPECT_EQ(cmd(fcmd + "rmgroup t.one"), "");
  int relay = -1;
  for (int c = 0; c < chan_slot_count(); c++)
    if (c != ch && chan_isopen(c) && chan_opened_outward(c)) relay = c;
  for (int i = 0; relay >= 0 && i < 50 && chan_isopen(relay); i++) nntp_write_now(relay);
  EXPECT_EQ(drain(), "500 the master could not be reached, nothing was done\r\n281 Completed\r\n");
  EXPECT_FALSE(isdeleted(group_find("t.one")));
}

// The master runs a word a slave handed over, answered on the connection
// it came on; the link words take the key alone.
TEST_F(slave_test, the_master_runs_a_handed_word_proved_by_the_key) {
  start();
  EXPECT_EQ(cmd("xtslave " + pw + " manager newgroup t.handed y"), "");
  EXPECT_LT(group_find("t.handed"), 0);
  std::string answer = cmd("xtslave " + key + " manager newgroup t.handed y");
  EXPECT_NE(answer.find("New group {t.handed}"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 15), "281 Completed\r\n") << answer;
  EXPECT_GE(group_find("t.handed"), 0);
}

TEST_F(slave_test, link_lines_naming_a_bad_reader_channel_change_nothing) {
  start();
  cmd("xtslave " + key + " setslave 1");
  for (const char* line : {"xhlookup 900 <a@b>", "xhlookup -1 <a@b>", "xhlookup x <a@b>"})
    EXPECT_EQ(cmd(line), "") << line;
  EXPECT_EQ(cmd("xhlookup 3 <a@b>"), "xhresult 3 <a@b> $unknown$ 0\r\n");
}

TEST_F(slave_test, a_lookup_names_only_an_article_the_master_would_serve) {
  start();
  cmd("xtslave " + key + " setslave 1");
  news_db_start();
  ASSERT_EQ(hist_add("<live@x>", "", "", "t.one/2 "), 1);
  ASSERT_EQ(hist_add("<gone@x>", "", "", "t.one/3 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  int g = group_find("t.one");
  setcached(g, 1);
  cancel_reload();
  db_cancel(g, 3, "", 0);
  EXPECT_EQ(cmd("xhlookup 3 <live@x>"), "xhresult 3 <live@x> t.one 2\r\n");
  // The history keeps the cancelled article's id.
  EXPECT_EQ(cmd("xhlookup 3 <gone@x>"), "xhresult 3 <gone@x> $unknown$ 0\r\n");
  char cancels[DB_PATH];
  std::remove(db_work_file(cancels, "cancel2.dat"));
  cancel_reload();
  hist_flush();
  hist_close();
  db_close_all();
}

TEST_F(slave_test, the_expire_quantum_follows_the_settings_and_the_process) {
  struct Case {
    std::string conf;
    int expire;
    int quantum;
  } cases[] = {
      {"DISKSPACE 5000\nSLAVE_N 0\n", 0, 2},
      {"DISKSPACE 5000\nSLAVE_N 3\n", 0, 4},
      {"DISKSPACE 5000\n", 1, 30},
      {"", 0, 1},
      {"DISKSPACE 20000\n", 0, 4},
      {"EXPIRE_QUANTA 7\n", 1, 7},
  };
  for (const Case& c : cases) {
    start(c.conf);
    set_expire_mode(c.expire);
    EXPECT_EQ(expire_quanta_get(), c.quantum) << c.conf << c.expire;
  }
}

TEST_F(slave_test, tellmast_carries_one_command_at_a_time) {
  start();
  EXPECT_EQ(tell_master("expire_done"), 0);  // not the expire process
  set_expire_mode(1);
  dir.write("t_WORKAREA/tellmast.dat", "older");
  EXPECT_EQ(tell_master("expire_done"), 0);
  EXPECT_STREQ(master_command_read(), "older");
  EXPECT_EQ(master_command_done(), 1);
  EXPECT_FALSE(file_exists(work_path("tellmast.dat")));
  EXPECT_EQ(master_command_read(), nullptr);
}

TEST_F(slave_test, read_only_posts_never_replace_a_waiting_post) {
  start("READONLY_ID 3\n");
  string_object* article = str_new();
  str_set(article, "Subject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(reader_post(ch, article), 1);
  EXPECT_EQ(drain(), "240 article posted ok, wait 3 minutes for it to appear\r\n");
  EXPECT_EQ(read_file(work_path("post0_3_0.rdr")), "Subject: x\r\n\r\nbody\r\n.\r\n");
  // A restarted server counts from 0 again: the waiting post keeps its name.
  readers_reset();
  EXPECT_EQ(reader_post(ch, article), 1);
  drain();
  EXPECT_EQ(read_file(work_path("post0_3_0.rdr")), "Subject: x\r\n\r\nbody\r\n.\r\n");
  EXPECT_TRUE(file_exists(work_path("post0_3_1.rdr")));
  str_free(article);
}

TEST_F(slave_test, hits_of_read_only_servers_reach_the_master_and_the_file_goes) {
  start("READONLY_N 1\n");
  EXPECT_EQ(readers_append("setcached.dat", "t.one"), 1);
  EXPECT_EQ(readers_append("setcached.dat", "no.such"), 1);
  master_setcached_read();
  EXPECT_FALSE(file_exists(work_path("setcached.dat")));
  EXPECT_TRUE(iscached(group_find("t.one")));
}

// A manager's answer held for the slaves: it ends once each linked slave
// answers the token sent after the notices, at the deadline naming the
// slaves that did not, or at once when a slave's link closes.
TEST_F(slave_test, a_held_manager_answer_waits_for_every_linked_slave) {
  start();
  EXPECT_EQ(slave_sync_begin(ch, 1000), 0) << "no slave linked: nothing to wait for";
  // Two slaves on links of their own; the manager on the fixture's channel.
  struct link {
    int ch = -1, client = -1;
  } links[2];
  for (int n = 0; n < 2; n++) {
    int server = -1;
    ASSERT_TRUE(tcp_pair(&links[n].client, &server));
    links[n].ch = nntp_adopt(server, "127.0.0.1", nullptr);
    ASSERT_GE(links[n].ch, 0);
    tcp_read_line(links[n].client, 2000);
    std::string line = "xtslave " + key + " setslave " + std::to_string(n + 1);
    ncmd_dispatch(links[n].ch, line.data());
  }
  ASSERT_EQ(slave_count(), 2);
  // What a slave's link carried; the token of its xsync line.
  auto token_sent = [&](const link& l) {
    while (nntp_pending(l.ch)) nntp_write_now(l.ch);
    std::string got = tcp_read(l.client, 1 << 16, 200);
    size_t at = got.find(" xsync ");
    return at == std::string::npos ? std::string() : got.substr(at + 7, got.find('\r', at) - at - 7);
  };
  // Each link began with its catch-up.
  for (const link& l : links) EXPECT_EQ(token_sent(l), "0");
  auto answer = [&](const link& l, const std::string& token, int n) {
    std::string line = "xtslave " + key + " xsynced " + token + " " + std::to_string(n);
    ncmd_dispatch(l.ch, line.data());
  };

  // Both answer: the closing line goes out and the manager is read again.
  slave_tell_newgroup("t.new", "", "y", "", 9);
  ASSERT_EQ(slave_sync_begin(ch, 1000), 1);
  EXPECT_TRUE(nntp_noselect(ch));
  std::string token = token_sent(links[0]);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(token_sent(links[1]), token);
  answer(links[0], token, 1);
  EXPECT_EQ(drain(), "") << "slave 2 has not answered";
  // A wrong token, or a slave's answer on another link, counts for nothing.
  answer(links[1], "999999", 2);
  EXPECT_EQ(drain(), "");
  answer(links[1], token, 2);
  EXPECT_EQ(drain(), "281 Completed\r\n");
  EXPECT_FALSE(nntp_noselect(ch));

  // One is silent: the deadline answers, naming it.
  ASSERT_EQ(slave_sync_begin(ch, 2000), 1);
  token = token_sent(links[0]);
  token_sent(links[1]);
  answer(links[1], token, 2);
  slave_sync_sweep(2000 + SLAVE_SYNC_SECONDS);
  EXPECT_EQ(drain(), "");
  slave_sync_sweep(2001 + SLAVE_SYNC_SECONDS);
  EXPECT_EQ(drain(), " Slave 1 did not confirm it within 10 seconds\r\n281 Completed\r\n");

  // A slave whose link closes is not waited for.
  ASSERT_EQ(slave_sync_begin(ch, 3000), 1);
  token = token_sent(links[0]);
  answer(links[0], token, 1);
  slave_lost(links[1].ch);
  EXPECT_EQ(drain(), " Slave 2 lost the link to the master before confirming it\r\n281 Completed\r\n");
  // A manager that goes away is waited for by nobody, and its slot's next
  // connection hears nothing of it.
  ASSERT_EQ(slave_sync_begin(ch, 4000), 1);
  token = token_sent(links[0]);
  close_channel();
  open_channel();
  answer(links[0], token, 1);
  slave_sync_sweep(4001 + SLAVE_SYNC_SECONDS);
  EXPECT_EQ(drain(), "");
  for (link& l : links) {
    chan_close_now(l.ch);
    close(l.client);
  }
}

}  // namespace
