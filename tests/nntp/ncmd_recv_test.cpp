// Receiving articles: message-id syntax, the refusals of IHAVE, CHECK,
// TAKETHIS, XREPLIC, POST and xttakethis, articles over ITEM_MAX read to
// their end, and the pause of incoming articles. Storing itself is the
// acceptance pipeline's; the end-to-end tests see articles stored.
#include "nntp/ncmd_recv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/big.h"
#include "lib/config.h"
#include "lib/msgid.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "server/chan.h"
#include "server/incoming.h"
#include "tests/server/chan_fixture.h"
#include "tests/support/log_capture.h"

namespace {

const std::string feed_rule = "127.0.0.1:rpi:::*\n";
const std::string reader_rule = "127.0.0.1:rp:::*\n";

struct recv_test : chan_fixture {
  // The log sets itself up at its first line: in the program's own
  // directory, which outlives every test.
  void SetUp() override {
    log_capture::mark();
    ncmd_recv_reset_all();
  }
  void TearDown() override {
    ncmd_recv_reset_all();
    chan_fixture::TearDown();
  }
  void open(const std::string& rules, const std::string& extra = "") {
    open_chan(rules, extra);
    ASSERT_EQ(hist_load(), 1);
  }
  // An article of about n bytes: a head and body lines of 70 characters.
  static std::string article(const std::string& id, size_t n) {
    std::string text = "Message-ID: " + id + "\r\nNewsgroups: misc.test\r\nSubject: s\r\n\r\n";
    while (text.size() < n) text += std::string(68, 'b') + "\r\n";
    return text;
  }
};

// The offered id meets the acceptance's own test (lib/msgid.h has every
// case of it).
TEST(ncmd_msgid_check, is_the_acceptances_test) {
  for (const char* id : {"<a@b>", "<abc>", "<a@b@c>", "a@b>", "<\xc3\xa9@c>"}) {
    SCOPED_TRACE(id);
    const char* mine = "";
    const char* theirs = "";
    EXPECT_EQ(ncmd_msgid_check(id, &mine), msgid_check(id, &theirs));
    EXPECT_STREQ(mine, theirs);
  }
}

TEST_F(recv_test, ihave_refuses_by_right_pause_syntax_and_history) {
  open(feed_rule);
  ASSERT_EQ(hist_add("<old@x>", "", "", "misc.test/1 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  struct Case {
    const char* pause;        // "all", "ihave" or none
    const char* line;
    const char* reply;
  } cases[] = {
      {"all", "IHAVE <n@x>", "436 Sorry Paused (expire running) \r\n"},
      {"ihave", "IHAVE <n@x>", "436 Sorry Paused (expire running) \r\n"},
      {"", "IHAVE abc", "435 article not wanted - Missing opening angle bracket\r\n"},
      {"", "IHAVE <old@x>", "435 article not wanted - do not send it\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    incoming_pause(std::string(c.pause) == "all", "expire running");
    incoming_pause_ihave(std::string(c.pause) == "ihave", "expire running");
    ncmd_ihave(ch, c.line);
    EXPECT_EQ(line(), c.reply);
    EXPECT_EQ(chan_state(ch), C_CMD);
  }
  ncmd_ihave(ch, "IHAVE <new@x>");
  EXPECT_EQ(line(), "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n");
  EXPECT_EQ(chan_state(ch), C_IHAVE);
}

TEST_F(recv_test, offers_without_feed_right_get_480_naming_the_peer) {
  open(reader_rule);
  log_capture log;
  ncmd_ihave(ch, "IHAVE <n@x>");
  EXPECT_EQ(line(), "480 transfer permission denied (localhost)\r\n");
  ncmd_check(ch, "CHECK <n@x>");
  EXPECT_EQ(line(), "480 transfer permission denied (localhost) \r\n");
  ncmd_xreplic(ch, "XREPLIC misc.test:5");
  EXPECT_EQ(line(), "480 transfer permission denied (localhost)\r\n");
  EXPECT_NE(log.text().find("Transfer permission denied for {localhost} "), std::string::npos);
  // A streamed article is read whole before its refusal.
  peer("TAKETHIS <n@x>\r\n" + article("<n@x>", 300) + ".\r\nDATE\r\n");
  EXPECT_EQ(line(), "480 transfer permission denied (localhost)\r\n");
  EXPECT_EQ(line().substr(0, 4), "111 ");
}

TEST_F(recv_test, check_answers_238_438_and_431_while_posts_still_go) {
  open(feed_rule);
  ASSERT_EQ(hist_add("<old@x>", "", "", "misc.test/1 "), 1);
  ASSERT_EQ(hist_commit(), 1);
  peer("CHECK <n@x>\r\nCHECK <old@x>\r\nCHECK n@x\r\nCHECK <a>b>\r\n");
  EXPECT_EQ(line(), "238 <n@x> not here, please send it to me\r\n");
  EXPECT_EQ(line(), "438 <old@x> already have it\r\n");
  EXPECT_EQ(line(), "438 n@x article not wanted - Missing opening angle bracket\r\n");
  EXPECT_EQ(line(), "438 <a>b> article not wanted - Closing angle bracket at 3th char of MID\r\n");
  incoming_pause_ihave(1, "rebuild");
  peer("CHECK <m@x>\r\n");
  EXPECT_EQ(line(), "431 <m@x> Sorry Paused (rebuild) \r\n");
  peer("POST\r\n");
  EXPECT_EQ(line().substr(0, 24), "340 Ok, recommended ID <");
}

// Ids may be 250 characters long: one longer than this server takes is
// refused, and the streaming reply names it whole, so the peer can tell
// which offer it answers.
TEST_F(recv_test, a_long_offered_id_comes_back_whole_in_its_streaming_refusal) {
  const std::string id = "<" + std::string(240, 'l') + "@long.example>";
  ASSERT_EQ(id.size(), 255u);
  open(feed_rule);
  peer("CHECK " + id + "\r\nTAKETHIS " + id + "\r\n" + article(id, 200) + ".\r\nDATE\r\n");
  EXPECT_EQ(line().rfind("438 " + id + " article not wanted - ", 0), 0u);
  EXPECT_EQ(line().rfind("439 " + id + " ", 0), 0u);
  EXPECT_EQ(line().substr(0, 4), "111 ");
}

TEST_F(recv_test, an_id_offered_on_another_channel_is_wanted_later) {
  open(feed_rule);
  int other_client = -1;
  int other = peer_chan(&other_client);
  ASSERT_GE(other, 0);
  ASSERT_NE(other, ch);
  ncmd_check(ch, "CHECK <busy@x>");
  EXPECT_EQ(line(), "238 <busy@x> not here, please send it to me\r\n");
  // The same channel may ask again; another is asked to try later, as
  // that transfer may still fail.
  ncmd_check(ch, "CHECK <busy@x>");
  EXPECT_EQ(line(), "238 <busy@x> not here, please send it to me\r\n");
  struct Case {
    const char* command;
    const char* reply;
  } cases[] = {
      {"CHECK <busy@x>", "431 <busy@x> try again later (being offered on another connection)\r\n"},
      {"IHAVE <busy@x>", "436 article being offered on another connection - try again later\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (c.command[0] == 'C')
      ncmd_check(other, c.command);
    else
      ncmd_ihave(other, c.command);
    EXPECT_EQ(tcp_read_line(other_client, 2000), c.reply);
    EXPECT_EQ(chan_state(other), C_CMD);
  }
  // The first channel's transfer ends refused: the id is wanted elsewhere.
  peer("TAKETHIS <busy@x>\r\n" + article("<other@x>", 300) + ".\r\n");
  EXPECT_EQ(line().substr(0, 14), "439 <busy@x> t");
  ncmd_check(other, "CHECK <busy@x>");
  EXPECT_EQ(tcp_read_line(other_client, 2000), "238 <busy@x> not here, please send it to me\r\n");
  chan_close_now(other);
  close(other_client);
}

TEST_F(recv_test, check_second_refuses_every_other_check) {
  open(feed_rule, "CHECK_SECOND true\n");
  const char* want[] = {"438 <a@x> already have it\r\n",
                        "238 <b@x> not here, please send it to me\r\n",
                        "438 <c@x> already have it\r\n"};
  peer("CHECK <a@x>\r\nCHECK <b@x>\r\nCHECK <c@x>\r\n");
  for (const char* w : want) EXPECT_EQ(line(), w);
}

TEST_F(recv_test, articles_over_item_max_are_read_to_the_end_and_refused) {
  struct Case {
    const char* command;
    const char* reply_start;
  } cases[] = {
      {"TAKETHIS <big@x>\r\n", "439 <big@x> transfer failed - do not try again later\r\n"},
      {"IHAVE <big@x>\r\n", "437 article rejected - do not try again, too BIG\r\n"},
  };
  // One article passes ITEM_MAX within its first record (lines join into
  // records of up to 29900 bytes), the other only with its last line.
  std::string sizes[] = {article("<big@x>", 8000), article("<big@x>", 20000)};
  for (const Case& c : cases) {
    for (const std::string& text : sizes) {
      SCOPED_TRACE(std::string(c.command) + std::to_string(text.size()));
      open(feed_rule, "ITEM_MAX 5000\n");
      bool ihave = std::string(c.command).rfind("IHAVE", 0) == 0;
      if (ihave) {
        peer(c.command);
        EXPECT_EQ(line().substr(0, 4), "335 ");
        peer(text + ".\r\nDATE\r\n");
      } else {
        peer(c.command + text + ".\r\nDATE\r\n");
      }
      EXPECT_EQ(line(), c.reply_start);
      EXPECT_EQ(line().substr(0, 4), "111 ");
      EXPECT_EQ(chan_state(ch), C_CMD);
      TearDown();
    }
  }
}

TEST_F(recv_test, lines_longer_than_a_record_reach_the_article_whole) {
  const std::string head = "Message-ID: <l@x>\r\nNewsgroups: misc.test\r\nSubject: s\r\n\r\n";
  struct Case {
    std::string sent;    // one body line as the peer sends it
    std::string stored;  // as the article keeps it
  } lines[] = {
      {std::string(40000, 'a') + "\r\n", std::string(40000, 'a') + "\r\n"},
      {".." + std::string(40000, 'd') + "\n", ".." + std::string(40000, 'd') + "\r\n"},
      {std::string(29950, 'm') + "\r\n", std::string(29950, 'm') + "\r\n"},
      {std::string(29995, 'c') + "\r\n", std::string(29995, 'c') + "\r\n"},
      {std::string(65000, 'r') + "\r", std::string(65000, 'r') + "\r\n"},
  };
  for (const char* command : {"IHAVE <l@x>\r\n", "TAKETHIS <l@x>\r\n", "POST\r\n"}) {
    for (const Case& c : lines) {
      SCOPED_TRACE(std::string(command) + std::to_string(c.sent.size()));
      open(feed_rule);
      peer(command);
      if (command[0] != 'T') {
        EXPECT_EQ(line().substr(0, 1), "3");
      }
      std::string sent = head + "first\r\n" + c.sent + "last\r\n";
      // In pieces, so no send waits for a reader that is not reading.
      for (size_t at = 0; at < sent.size(); at += 20000) peer(sent.substr(at, 20000));
      string_object* kept = big_get(ch);
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(std::string(str_view(kept)), head + "first\r\n" + c.stored + "last\r\n");
      EXPECT_NE(chan_state(ch), C_CMD);
      TearDown();
    }
  }
}

// A CR or LF standing alone in a head stays as it came, for the acceptance
// to refuse: cut there, it would start a header of its own. In the body it
// ends a line as before.
TEST_F(recv_test, a_bare_line_end_stays_in_the_head_and_ends_a_body_line) {
  const std::string head = "Message-ID: <b@x>\r\nSubject: inject\rBcc: x@y\r\nX-Note: a\nCc: z@y\r\n\r\n";
  for (const char* command : {"IHAVE <b@x>\r\n", "TAKETHIS <b@x>\r\n", "POST\r\n"}) {
    SCOPED_TRACE(command);
    open(feed_rule);
    peer(command);
    if (command[0] != 'T') {
      EXPECT_EQ(line().substr(0, 1), "3");
    }
    peer(head + "one\ntwo\rthree\r\n" + std::string(40000, 'l') + "\n" + "last\r\n");
    string_object* kept = big_get(ch);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(str_view(kept)),
              head + "one\r\ntwo\r\nthree\r\n" + std::string(40000, 'l') + "\r\nlast\r\n");
    TearDown();
  }
}

// An article whose reads end anywhere (between CR and LF, between the two
// dots of a stuffed line, inside a line longer than the input buffer, after
// a lone CR) is collected as one read of it would be.
TEST_F(recv_test, an_article_cut_anywhere_by_the_reads_is_collected_whole) {
  const std::string text = "Message-ID: <cut@x>\r\nNewsgroups: misc.test\r\nSubject: s\r\n\r\nfirst\r\n..dot\r\n" +
                           std::string(70000, 'w') + "\r\nlone\rcr\r\n..\r\nlast\r\n";
  const std::string want = "Message-ID: <cut@x>\r\nNewsgroups: misc.test\r\nSubject: s\r\n\r\nfirst\r\n..dot\r\n" +
                           std::string(70000, 'w') + "\r\nlone\r\ncr\r\n..\r\nlast\r\n";
  std::vector<size_t> cuts = {text.find("\r\nNews") + 1, text.find("..dot") + 1, text.find("www") + 29000,
                              text.find("www") + 60000, text.find("w\r\nlone") + 2, text.find("lone\r") + 5,
                              text.find("..\r\nlast") + 1, text.size()};
  open(feed_rule);
  peer("IHAVE <cut@x>\r\n");
  EXPECT_EQ(line().substr(0, 4), "335 ");
  size_t from = 0;
  for (size_t cut : cuts) {
    peer(text.substr(from, cut - from));
    from = cut;
  }
  string_object* kept = big_get(ch);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(std::string(str_view(kept)), want);
}

TEST_F(recv_test, an_article_with_a_bare_line_end_in_its_head_is_refused_for_good) {
  open(feed_rule);
  peer("MODE STREAM\r\n");
  EXPECT_EQ(line(), "203 StreamOK\r\n");
  for (const char* bare : {"\r", "\n"}) {
    std::string text = std::string("Message-ID: <h@x>\r\nNewsgroups: misc.test\r\nSubject: a") + bare +
                       "Bcc: x@y\r\n\r\nbody\r\n.\r\n";
    peer("IHAVE <h@x>\r\n");
    EXPECT_EQ(line().substr(0, 4), "335 ");
    peer(text);
    EXPECT_EQ(line(), "437 article rejected - do not try again (Header holds a bare CR or LF)\r\n");
    peer("TAKETHIS <h@x>\r\n" + text);
    EXPECT_EQ(line(),
              "439 <h@x> transfer failed - do not try again later (Header holds a bare CR or LF)\r\n");
  }
}

// A client that ends every line with LF alone still posts: its lines,
// head and all, end in CR LF, and "." with LF alone ends the article.
TEST_F(recv_test, an_article_sent_with_lf_line_ends_is_read_as_before) {
  open(feed_rule);
  peer("IHAVE <lf@x>\r\n");
  EXPECT_EQ(line().substr(0, 4), "335 ");
  peer("Message-ID: <lf@x>\nNewsgroups: misc.test\nSubject: s\n\nbody\n.\nDATE\r\n");
  std::string reply = line();
  EXPECT_EQ(reply.rfind("437 ", 0), 0u) << reply;  // this test has no groups
  EXPECT_EQ(reply.find("bare"), std::string::npos) << reply;
  EXPECT_EQ(line().substr(0, 4), "111 ");
}

TEST_F(recv_test, a_long_line_counts_whole_against_item_max) {
  open(feed_rule, "ITEM_MAX 35000\n");
  peer("IHAVE <l@x>\r\n");
  EXPECT_EQ(line().substr(0, 4), "335 ");
  std::string text = "Message-ID: <l@x>\r\nSubject: s\r\n\r\n" + std::string(40000, 'a') + "\r\n";
  for (size_t at = 0; at < text.size(); at += 20000) peer(text.substr(at, 20000));
  peer(".\r\nDATE\r\n");
  EXPECT_EQ(line(), "437 article rejected - do not try again, too BIG\r\n");
  EXPECT_EQ(line().substr(0, 4), "111 ");
}

// TAKETHIS has no answer of its own for trouble that passes: the article is
// read to its end, the generic 400 tells why, and the connection closes, so
// a streaming peer offers again everything it had no answer for. Nothing
// sent after it is taken.
TEST_F(recv_test, a_paused_stream_is_answered_400_and_closed) {
  struct Case {
    const char* pause;  // "all" or "ihave"
  } cases[] = {{"all"}, {"ihave"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pause);
    open(feed_rule);
    incoming_pause(std::string(c.pause) == "all", "disk check");
    incoming_pause_ihave(std::string(c.pause) == "ihave", "disk check");
    log_capture log;
    peer("TAKETHIS <p1@x>\r\n" + article("<p1@x>", 500) + ".\r\nTAKETHIS <p2@x>\r\n" +
         article("<p2@x>", 500) + ".\r\nDATE\r\n");
    EXPECT_EQ(line(), "400 Sorry Paused (disk check), try again later\r\n");
    EXPECT_EQ(rest(), "");
    EXPECT_EQ(chan_state(ch), C_CLOSED);
    EXPECT_EQ(log.text().find("Data from channel that is closed"), std::string::npos);
    EXPECT_EQ(hist_exists("<p1@x>"), nullptr);
    incoming_pause(0, "");
    incoming_pause_ihave(0, "");
    TearDown();
  }
}

TEST_F(recv_test, a_slot_starts_afresh_after_a_connection_left_an_article_unfinished) {
  open(feed_rule);
  peer("TAKETHIS <gone@x>\r\nSubject: half\r\n");
  EXPECT_EQ(chan_state(ch), C_IHAVE);
  chan_reset(ch);
  setipname(ch, "localhost");
  peer("IHAVE <next@x>\r\n");
  EXPECT_EQ(line().substr(0, 4), "335 ");
  peer(article("<next@x>", 300) + ".\r\n");
  std::string reply = line();
  EXPECT_EQ(reply.find("gone"), std::string::npos) << reply;
  EXPECT_NE(reply.substr(0, 3), "239");
  EXPECT_NE(reply.substr(0, 3), "439");
}

TEST_F(recv_test, takethis_fail_switch_answers_502) {
  open(feed_rule, "TAKETHIS_FAIL true\n");
  ncmd_takethis(ch, "TAKETHIS <a@x>");
  EXPECT_EQ(line(), "502 Takethis Fail Enabled\r\n");
  EXPECT_EQ(chan_state(ch), C_CMD);
}

TEST_F(recv_test, a_forced_end_refuses_an_ihave_and_drops_a_stream_for_a_later_try) {
  open(feed_rule);
  ncmd_ihave(ch, "IHAVE <t@x>");
  EXPECT_EQ(line().substr(0, 4), "335 ");
  char data[] = "Subject: x\r\n";
  ncmd_article_data(ch, data, int(sizeof data - 1));
  char end[] = ".\r\n";
  chan_set_forced_end(1);
  ncmd_article_data(ch, end, 3);
  EXPECT_EQ(line(), "437 article rejected - do not try again, (timeout)\r\n");
  EXPECT_EQ(chan_state(ch), C_CMD);
  ncmd_takethis(ch, "TAKETHIS <t2@x>");
  ncmd_article_data(ch, data, int(sizeof data - 1));
  ncmd_article_data(ch, end, 3);
  chan_set_forced_end(0);
  EXPECT_EQ(line(), "400 transfer failed - try again later (timeout)\r\n");
  EXPECT_EQ(chan_state(ch), C_CLOSED);
}

TEST_F(recv_test, post_refusals) {
  struct Case {
    const char* rules;
    const char* extra;
    const char* pause;
    std::string data;
    const char* reply;
  } cases[] = {
      {"127.0.0.1:r:::*\n", "", "", "", "440 posting not allowed\r\n"},
      {reader_rule.c_str(), "", "busy", "", "441 Sorry Paused, try later (busy) \r\n"},
      {reader_rule.c_str(), "", "", ".\r\n", "441 Article is empty?\r\n"},
      {reader_rule.c_str(), "ITEM_MAX 5000\n", "", article("<p@x>", 9000) + ".\r\n",
       "441 Articles may not be larger than 5000 bytes\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    open(c.rules, c.extra);
    incoming_pause(*c.pause != 0, c.pause);
    peer("POST\r\n");
    std::string first = line();
    if (c.data.empty()) {
      EXPECT_EQ(first, c.reply);
    } else {
      EXPECT_EQ(first.substr(0, 4), "340 ");
      peer(c.data);
      EXPECT_EQ(line(), c.reply);
    }
    EXPECT_EQ(chan_state(ch), C_CMD);
    TearDown();
  }
}

TEST_F(recv_test, a_slave_post_refused_while_paused_has_its_lines_dropped) {
  open(feed_rule);
  chan_set_trusted(ch, 1);
  incoming_pause(1, "expire");
  peer("xttakethis 7 <s@x>\r\nDATE\r\nSubject: not a command\r\n.\r\nDATE\r\n");
  EXPECT_EQ(line(), "xtpost 7 441 Sorry Paused, try later (expire) \r\n");
  EXPECT_EQ(line().substr(0, 4), "111 ");
  EXPECT_EQ(rest(), "");
}

}  // namespace
