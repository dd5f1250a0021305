// vorn's offering to the peer and its local link, driven record by record
// over two loopback channels whose far ends the test holds: the batch of
// CHECKs waits for the fetched articles, TAKETHIS follows each 238 without
// waiting, refusals requeue or drop, a peer without streaming gets IHAVE
// one article at a time, and the input splitter turns what arrives into
// records.
#include "companions/vorn/vorn_slot.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "companions/vorn/vorn.h"
#include "lib/hooks.h"
#include "lib/manager_key.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "tests/support/log_capture.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"
#include "tests/vorn/vorn_fixture.h"

namespace {

class vorn_links : public ::testing::Test {
 protected:
  temp_dir d;
  vorn_state& v = vorn_run();
  int listen_fd = -1, port = 0;
  int local_peer = -1, dest_peer = -1;

  void SetUp() override {
    vorn_reset(d);
    nntp_sockinit();
    listen_fd = tcp_listen_any(&port);
    ASSERT_GE(listen_fd, 0);
    std::string host = "127.0.0.1:" + std::to_string(port);
    v.local = nntp_open(host.c_str());
    local_peer = accept(listen_fd, nullptr, nullptr);
    v.dest = nntp_open(host.c_str());
    dest_peer = accept(listen_fd, nullptr, nullptr);
    ASSERT_GE(v.local, 0);
    ASSERT_GE(v.dest, 0);
    ASSERT_GE(local_peer, 0);
    ASSERT_GE(dest_peer, 0);
  }
  void TearDown() override {
    for (int ch : {v.local, v.dest})
      if (ch >= 0 && nntp_isopen(ch)) chan_close_now(ch);
    for (int fd : {listen_fd, local_peer, dest_peer})
      if (fd >= 0) close(fd);
    vorn_close_queue();
    vorn_slots_clear();
  }

  // What vorn wrote on a link since the last call.
  std::string written(int chan, int peer) {
    while (nntp_write_now(chan) > 0) {
    }
    return tcp_read(peer, 1 << 20, 100);
  }

  static std::string line(int i) { return vorn_line(i); }
  static std::string text(int i) {
    return "Message-ID: <" + std::to_string(i) + "@x>\r\n\r\n..dot line\r\nbody\r\n";
  }

  void queue(int n) {
    vorn_write_send(d, n);
    ASSERT_EQ(vorn_open_queue(), 1);
    v.state[v.local] = link_state::article_status;
    vorn_fill();
  }
  void reply(int chan, const std::string& r) { vorn_record(chan, r.c_str(), int(r.size())); }
  // The local server delivers article i.
  void deliver(int i) {
    reply(v.local, "220 " + std::to_string(i) + " <" + std::to_string(i) + "@x> article\r\n");
    std::string t = text(i);
    for (size_t at = 0; at < t.size();) {
      size_t end = t.find("\r\n", at) + 2;
      reply(v.local, t.substr(at, end - at));
      at = end;
    }
    reply(v.local, ".\r\n");
  }
  // The counts, nothing left in the slots, and the retry file.
  void expect_outcome(long sent, long rejected, long requeued, const std::string& reque) {
    EXPECT_EQ(v.sent, sent);
    EXPECT_EQ(v.rejected, rejected);
    EXPECT_EQ(v.requeued, requeued);
    EXPECT_EQ(v.nsendque, 0);
    EXPECT_EQ(v.nsending, 0);
    vorn_close_queue();
    EXPECT_EQ(read_file(v.reque_path), reque);
  }
  void streaming() {
    v.ready = v.streaming = true;
    v.state[v.dest] = link_state::check_replies;
  }
};

TEST_F(vorn_links, a_batch_waits_for_every_fetched_article_and_takethis_follows_each_238) {
  streaming();
  queue(2);
  EXPECT_EQ(written(v.local, local_peer), "ARTICLE misc.test:1\r\nARTICLE misc.test:2\r\n");
  deliver(1);
  EXPECT_EQ(written(v.dest, dest_peer), "") << "one article is still coming";
  deliver(2);
  vorn_send_ready();  // the tick after the pass
  EXPECT_EQ(written(v.dest, dest_peer), "CHECK <1@x>\r\nCHECK <2@x>\r\n");
  EXPECT_EQ(v.ncheck, 2);

  reply(v.dest, "238 <1@x>\r\n");
  EXPECT_EQ(written(v.dest, dest_peer), "TAKETHIS <1@x>\r\n" + text(1) + ".\r\n");
  // A refusal for now: the record goes to the retry file as it stood, and
  // counts as requeued, not as refused.
  reply(v.dest, "431 <2@x> try later\r\n");
  EXPECT_EQ(v.state[v.dest], link_state::takethis_replies);
  EXPECT_EQ(v.rejected, 0);
  EXPECT_EQ(v.requeued, 1);
  reply(v.dest, "239 <1@x>\r\n");
  expect_outcome(1, 0, 1, line(2));
}

TEST_F(vorn_links, batches_hold_three_checks_and_refusals_release_their_slots) {
  streaming();
  queue(5);
  for (int i = 1; i <= 5; i++) deliver(i);
  EXPECT_EQ(written(v.dest, dest_peer), "CHECK <1@x>\r\nCHECK <2@x>\r\nCHECK <3@x>\r\n");
  EXPECT_EQ(v.read, 5) << "five in flight: nothing more is read";
  reply(v.dest, "438 <2@x>\r\n");
  reply(v.dest, "438 <1@x> already have it\r\n");
  reply(v.dest, "438 <3@x>\r\n");
  EXPECT_EQ(v.rejected, 3);
  EXPECT_EQ(v.requeued, 0);
  EXPECT_EQ(v.nsendque, 2);
  // Released slots are refilled by fetching the rest (none here), and the
  // tick's decision starts the next batch.
  vorn_send_ready();
  EXPECT_EQ(written(v.dest, dest_peer), "CHECK <4@x>\r\nCHECK <5@x>\r\n");
  vorn_close_queue();
  EXPECT_EQ(read_file(v.reque_path), "") << "refused for good: not retried";
}

// The peer hangs up in the middle of a batch: every record read and not
// answered goes to the retry file once, and the restart point passes all
// records read, so the next run offers each of them exactly once. When the
// retry file cannot be written the point stays where it was: the records
// are still in the send file.
TEST_F(vorn_links, a_run_cut_short_requeues_every_unanswered_record_once) {
  struct Case {
    bool reque_writable;
    std::string reque;  // the retry file afterwards
    std::string upto;   // the restart point afterwards
  };
  const Case cases[] = {
      {true, line(1) + line(3) + line(4) + line(5) + line(6), "<6@x>\n"},
      {false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reque_writable ? "retry file writable" : "retry file not writable");
    TearDown();
    std::remove(d.file("siteb.reque").c_str());
    std::remove(d.file("siteb.upto").c_str());
    SetUp();
    streaming();
    queue(6);
    for (int i = 1; i <= 3; i++) deliver(i);
    ASSERT_EQ(written(v.dest, dest_peer), "CHECK <1@x>\r\nCHECK <2@x>\r\nCHECK <3@x>\r\n");
    reply(v.dest, "238 <1@x>\r\n");
    reply(v.dest, "438 <2@x>\r\n");
    // <1> is being sent, <3> checked, <4> and <5> fetched, <6> asked for.
    ASSERT_EQ(v.read, 6);
    ASSERT_EQ(v.rejected, 1);
    if (!c.reque_writable) {
      // The retry file the queue opened is gone; a directory stands in its place.
      std::fclose(v.reque);
      v.reque = nullptr;
      v.reque_path = d.path;
    }
    vorn_requeue_unanswered();
    EXPECT_EQ(v.requeued, c.reque_writable ? 5 : 0);
    EXPECT_EQ(v.requeue_failed, !c.reque_writable);
    EXPECT_EQ(v.nsendque + v.nget + v.ncheck + v.nsending, 0);
    vorn_checkpoint();
    vorn_close_queue();
    EXPECT_EQ(read_file(d.file("siteb.reque")), c.reque);
    EXPECT_EQ(read_file(v.upto_path), c.upto);
  }
}

// Writes the socket layer made on a channel, from its debug lines.
int writes_on(const std::string& log, int chan) {
  int n = 0;
  std::string mark = "nntp: [" + std::to_string(chan) + ":";
  for (size_t at = 0; (at = log.find(mark, at)) != std::string::npos; at += mark.size()) n++;
  return n;
}

// Commands sent one by one, each in a segment of its own, leave the peer to
// acknowledge each: a pipelined batch goes out as one write.
TEST_F(vorn_links, a_batch_of_commands_leaves_in_one_write) {
  streaming();
  // Connected: from now on what nothing holds back leaves at once.
  written(v.local, local_peer);
  written(v.dest, dest_peer);
  log_capture log;
  queue(3);
  EXPECT_EQ(writes_on(log.text(), v.local), 1) << log.text();
  EXPECT_EQ(written(v.local, local_peer),
            "ARTICLE misc.test:1\r\nARTICLE misc.test:2\r\nARTICLE misc.test:3\r\n");
  for (int i = 1; i <= 3; i++) deliver(i);
  EXPECT_EQ(writes_on(log.text(), v.dest), 1) << log.text();
  EXPECT_EQ(written(v.dest, dest_peer), "CHECK <1@x>\r\nCHECK <2@x>\r\nCHECK <3@x>\r\n");
}

TEST_F(vorn_links, a_peer_without_streaming_gets_ihave_one_article_at_a_time) {
  v.state[v.dest] = link_state::mode_stream;
  reply(v.dest, "500 what?\r\n");
  EXPECT_TRUE(v.ready);
  EXPECT_FALSE(v.streaming);
  queue(3);
  deliver(1);
  deliver(2);
  deliver(3);
  EXPECT_EQ(written(v.dest, dest_peer), "IHAVE <1@x>\r\n");
  reply(v.dest, "335 send it\r\n");
  EXPECT_EQ(written(v.dest, dest_peer), text(1) + ".\r\n");
  reply(v.dest, "235 ok\r\n");
  EXPECT_EQ(written(v.dest, dest_peer), "IHAVE <2@x>\r\n");
  reply(v.dest, "436 later\r\n");
  EXPECT_EQ(written(v.dest, dest_peer), "IHAVE <3@x>\r\n");
  reply(v.dest, "435 have it\r\n");
  expect_outcome(1, 1, 1, line(2));
}

// An IHAVE reply does not name its article: the log line does, as the
// streaming replies do, and each outcome lands in its own count.
TEST_F(vorn_links, ihave_answers_are_logged_with_their_message_id_and_counted_apart) {
  struct Case {
    bool after_text;     // the reply to the article text, not to IHAVE
    const char* reply;
    const char* logged;  // "" for none
    long sent, rejected, requeued;
  };
  const Case cases[] = {
      {false, "435 Duplicate\r\n", "Rejected ihave status 435 <1@x> Duplicate\r\n", 0, 1, 0},
      {false, "435 <1@x> already here\r\n", "Rejected ihave status 435 <1@x> already here\r\n", 0,
       1, 0},
      {false, "435\r\n", "Rejected ihave status 435 <1@x>\r\n", 0, 1, 0},
      {false, "436 try later\r\n", "IHAVE retry: 436 <1@x> try later\r\n", 0, 0, 1},
      {false, "480 no feed\r\n", "IHAVE retry: 480 <1@x> no feed\r\n", 0, 0, 1},
      {true, "235 thanks\r\n", "", 1, 0, 0},
      {true, "436 disk full\r\n", "item retry: 436 <1@x> disk full\r\n", 0, 0, 1},
      {true, "437 bad header\r\n", "Rejected item status 437 <1@x> bad header\r\n", 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    TearDown();
    std::remove(d.file("siteb.reque").c_str());
    SetUp();
    v.ready = true;
    v.state[v.dest] = link_state::ihave_reply;
    queue(1);
    deliver(1);
    ASSERT_EQ(written(v.dest, dest_peer), "IHAVE <1@x>\r\n");
    log_capture log;
    if (c.after_text) {
      reply(v.dest, "335 send it\r\n");
      written(v.dest, dest_peer);
    }
    reply(v.dest, c.reply);
    if (*c.logged) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
    expect_outcome(c.sent, c.rejected, c.requeued, c.requeued ? line(1) : "");
  }
}

TEST_F(vorn_links, with_nostream_a_streaming_peer_is_offered_ihave) {
  v.opt.nostream = true;
  v.state[v.dest] = link_state::mode_stream;
  reply(v.dest, "203 StreamOK\r\n");
  EXPECT_TRUE(v.ready);
  EXPECT_FALSE(v.streaming);
  EXPECT_EQ(v.state[v.dest], link_state::ihave_reply);
}

TEST_F(vorn_links, an_article_the_local_server_refuses_is_dropped_and_the_next_fetched) {
  streaming();
  queue(6);
  EXPECT_EQ(v.nget, 5);
  reply(v.local, "423 no such article\r\n");
  EXPECT_EQ(v.nget, 5) << "the next record is fetched in its place";
  EXPECT_EQ(v.read, 6);
  EXPECT_EQ(v.fifo[0].seq, 2);
  // The local link's greeting and hand-over.
  v.state[v.local] = link_state::local_greeting;
  v.opt.stem = "siteb";
  written(v.local, local_peer);
  reply(v.local, "200 server ready\r\n");
  EXPECT_EQ(written(v.local, local_peer), std::string("flushsite siteb ") + manager_key() + "\r\n");
  EXPECT_EQ(v.state[v.local], link_state::flush_reply);
}

TEST_F(vorn_links, the_splitter_passes_whole_lines_with_cr_lf) {
  v.state[v.local] = link_state::article_text;
  struct Case {
    std::string sent;    // what the local server writes
    std::string article;  // the article text afterwards
  };
  // Longer than the first input buffer: an article line of any length
  // passes whole.
  std::string longline(60000, 'x');
  longline[29899] = 'y';
  const std::string before = "one\r\ntwo\r\npartial\r\n\r\n";
  const Case cases[] = {
      {"one\r\ntwo\n", "one\r\ntwo\r\n"},
      {"par", "one\r\ntwo\r\n"},
      {"tial\r\n\r\n", before},
      {longline + "\r\nnext\r\n", before + longline + "\r\nnext\r\n"},
      {longline + "\n", before + longline + "\r\nnext\r\n" + longline + "\r\n"},
  };
  for (const Case& c : cases) {
    tcp_send(local_peer, c.sent);
    for (int i = 0; i < 500; i++) {
      if (v.article && str_view(v.article) == c.article) break;
      chan_read_input(v.local);
      usleep(1000);
    }
    ASSERT_NE(v.article, nullptr);
    // Compared as a flag: a long article printed whole buries the report.
    EXPECT_TRUE(str_view(v.article) == c.article)
        << c.sent.substr(0, 20) << ": " << str_len(v.article) << " bytes, " << c.article.size()
        << " wanted";
  }
}

}  // namespace
