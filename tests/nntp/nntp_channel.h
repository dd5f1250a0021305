// Fixture of the NNTP command tests: a configuration with access.conf and
// active.dat in a temporary directory, an empty spool, history and overview
// started over it, and one channel whose socket is the server end of a
// loopback pair. Articles go in through item_store. Commands are dispatched
// as the select loop would; reply() then writes out what the channel queued
// and steps its background state until the reply is complete, reading the
// client end.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "feeds/feed.h"
#include "lib/lib_time.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/head_cache.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "nntp/ncmd.h"
#include "nntp/ncmd_bg.h"
#include "server/access.h"
#include "server/chan.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/group.h"
#include "tests/store/store_tables.h"
#include "tests/support/news_start.h"
#include "tests/support/tcp_client.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"
#include "upstream/suck_queue.h"

class NntpChannel : public ::testing::Test {
 protected:
  temp_dir dir;
  int client = -1;
  int ch = -1;

  // Starts over: settings, access rules and active.dat lines, then a new
  // connection (its greeting is read and dropped).
  void start(const std::string& settings, const std::string& rules, const std::string& groups) {
    stop();
    for (const char* sub : {"t_WORKAREA", "t_SPOOL", "t_HISTORY"})
      std::filesystem::remove_all(dir.file(sub));
    test_config(dir, "NODNS true\n" + settings);
    suck_sites_load();  // the upstream sites of this configuration
    dir.write("t_CONFIG/access.conf", rules);
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\n" + groups);
    news_db_start();
    dir.write("t_CONFIG/newsfeeds.conf", "site me\n  groups *\n");
    feed_load();
    item_store_reset();
    head_cache_clear();
    access_load();
    nntp_sockinit();
    int server = -1;
    ASSERT_TRUE(tcp_pair(&client, &server));
    ch = nntp_adopt(server, "127.0.0.1", nullptr);
    ASSERT_GE(ch, 0);
    chan_set_state(ch, C_CMD);
    reply();
  }

  void stop() {
    if (ch >= 0 && nntp_isopen(ch)) chan_close_now(ch);
    ch = -1;
    if (client >= 0) close(client);
    client = -1;
    hist_flush();
    hist_close();
    db_close_all();
    xover_cache_reset();
    xover_file_reset();
  }

  void TearDown() override { stop(); }

  // Stores an article through the acceptance pipeline; 1 when stored.
  int post(const std::string& groups, const std::string& id, const std::string& body,
           const std::string& subject = "", const item_origin& origin = {}) {
    std::string text = "Path: peer.example.net!poster\r\nFrom: Poster <poster@example.org>\r\n"
                       "Newsgroups: " + groups + "\r\nSubject: " + (subject.empty() ? "About " + id : subject) +
                       "\r\nMessage-ID: " + id + "\r\nDate: " + date_text_at(-3600) + "\r\n\r\n" + body;
    string_object* item = str_new();
    str_set_bytes(item, text.data(), long(text.size()));
    int ok = item_store(item, origin);
    str_free(item);
    return ok;
  }

  // Whatever the client end can read now.
  std::string take() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    return out;
  }

  // Sends what waits, runs the background steps as the loop would (only
  // while less than 20000 bytes wait), and returns everything the client
  // got once the channel is idle.
  std::string reply() {
    std::string out;
    for (int idle = 0; idle < 3;) {
      bool busy = false;
      if (nntp_isopen(ch) && nntp_backgnd(ch) && nntp_outsz(ch) < NNTP_BACKPRESSURE) {
        // A step that moves nothing (a wait) leaves the channel idle.
        int state = ncmd_bg_state(ch);
        long pos = ncmd_bg_args(ch)->pos;
        ncmd_background(ch);
        busy = state != ncmd_bg_state(ch) || pos != ncmd_bg_args(ch)->pos;
      }
      if (nntp_isopen(ch) && nntp_pending(ch) && nntp_write_now(ch) > 0) busy = true;
      std::string got = take();
      if (!got.empty()) busy = true;
      out += got;
      if (busy) {
        idle = 0;
      } else {
        idle++;
        usleep(2000);
      }
    }
    return out;
  }

  // One command line (without its line end) and the whole reply.
  std::string command(const std::string& line) {
    std::string copy = line;
    ncmd_dispatch(ch, copy.data());
    return reply();
  }
};
