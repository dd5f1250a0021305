// Article retrieval: how findart resolves and refuses an article, the
// replies of ARTICLE, HEAD, BODY and STAT on the placeholder article (whose
// head and body need no store), cancelled articles, the fake gap and the
// remembered read permission.
#include "nntp/ncmd_article.h"

#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "lib/mem.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_manage.h"
#include "newsdb/item_store.h"
#include "server/chan_input.h"
#include "server/chan_output.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/group_access.h"
#include "store/replic.h"
#include "tests/nntp/hcache_fake.h"
#include "tests/nntp/nntp_channel.h"
#include "tests/support/log_capture.h"

namespace {

// Groups: local.cached (0, low 10, nothing stored), up.uncached (1, low 100:
// the upstream carries up.*, so its article 99 is the placeholder),
// secret.group (2).
constexpr const char* GROUPS =
    "local.cached 20 10 y c 0 30 11 0 0 0 60 0 0\n"
    "up.uncached 120 100 y n 0 30 21 0 0 0 61 0 0\n"
    "secret.group 5 1 y c 0 30 5 0 0 0 62 0 0\n";
enum { CACHED, UNCACHED, SECRET };

const std::string UPSTREAM = "NNTP_FEEDER 127.0.0.1:1 up.*\n";
const std::string PLACEHOLDER = "PLACEHOLDER_ID <wait@here>\nFROM news@here\n" + UPSTREAM;
const std::string READ_ALL = "127.0.0.1:rp:::*\n";
const std::string READ_SOME = "127.0.0.1:rp:::local.*,up.*\n";

class ArticleCommands : public NntpChannel {
 protected:
  // Stores the head of a header-only article, with its download marker as
  // body, under the upstream number, as the upstream client does.
  int store_upstream(int g, int number) {
    std::string name = group_name(g);
    replic_clear();
    replic_set_one(g, number);
    replic_use_scope numbered(true);
    return post(name, "<up" + std::to_string(number) + "@test>",
                ":torva_hdr_cache1923:" + name + ":" + std::to_string(number) + ":up:-:-:\r\n", "",
                item_origin{.from_upstream = true});
  }
  void SetUp() override {
    cancel_reload();
    start(PLACEHOLDER, READ_SOME, GROUPS);
    dir.write("t_CONFIG/nocached.body", "Being fetched\n..dot line\n");
  }
  void TearDown() override {
    cancel_reload();
    NntpChannel::TearDown();
  }
};

TEST_F(ArticleCommands, FindartRefusesByHowTheArticleWasNamed) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"ARTICLE 5", "412 no newsgroup has been selected\r\n"},
      {"HEAD", "412 no newsgroup has been selected\r\n"},
      {"BODY <nope@x>", "430 no such article found\r\n"},
      {"STAT nosuch.group:3", "411 no such group found\r\n"},
      {"ARTICLE secret.group:1", "480 Permission denied\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(command(c.line), c.reply);
  }
  chan_set_group(ch, CACHED);
  chan_set_artnum(ch, 10);
  // A number moves the current article at once, found or not.
  EXPECT_EQ(command("ARTICLE 15"), "423 no such article number in this group\r\n");
  EXPECT_EQ(chan_artnum(ch), 15);
  EXPECT_EQ(command("STAT -3"), "420 no current article has been selected\r\n");
  chan_set_artnum(ch, -1);
  EXPECT_EQ(command("HEAD"), "420 no current article has been selected\r\n");
}

TEST_F(ArticleCommands, FiveRefusalsThenFiveHundredTwo) {
  for (int i = 0; i < 5; i++) EXPECT_EQ(command("HEAD secret.group:1"), "480 Permission denied\r\n");
  EXPECT_EQ(command("HEAD secret.group:1"), "502 Permission denied\r\n");
}

// The placeholder head's Date and Expires follow the clock; two replies a
// second apart differ only there.
std::string without_dates(std::string text) {
  for (const char* name : {"\r\nDate: ", "\r\nExpires: "}) {
    size_t at = text.find(name);
    if (at == std::string::npos) continue;
    at += std::strlen(name);
    text.erase(at, text.find("\r\n", at) - at);
  }
  return text;
}

TEST_F(ArticleCommands, PlaceholderIsServedByEveryCommand) {
  std::string head = command("HEAD up.uncached:99");
  ASSERT_EQ(head.substr(0, 53), "221 99 <wait@here> article retrieved - head follows\r\n") << head;
  EXPECT_NE(head.find("\r\nNewsgroups: up.uncached\r\n.\r\n"), std::string::npos) << head;
  std::string head_text = head.substr(53, head.size() - 53 - 3);

  std::string body = "Being fetched\r\n..dot line\r\n";
  EXPECT_EQ(command("BODY up.uncached:99"),
            "222 99 <wait@here> article retrieved - body follows\r\n" + body + ".\r\n");
  EXPECT_EQ(without_dates(command("ARTICLE up.uncached:99")),
            without_dates("220 99 <wait@here> article retrieved - head and body follows\r\n" + head_text +
                          "\r\n" + body + ".\r\n"));
  EXPECT_EQ(command("STAT up.uncached:99"),
            "223 99 <wait@here> article retrieved - request text separately\r\n");
  // group:number leaves the channel without a current group.
  EXPECT_EQ(chan_group(ch), -1);
  EXPECT_EQ(command("ARTICLE"), "412 no newsgroup has been selected\r\n");

  chan_set_group(ch, UNCACHED);
  EXPECT_EQ(command("STAT 99"), "223 99 <wait@here> article retrieved - request text separately\r\n");
  EXPECT_EQ(chan_artnum(ch), 99);
  EXPECT_EQ(command("STAT").substr(0, 7), "223 99 ");
  EXPECT_EQ(command("xtarticle 99").substr(0, 7), "220 99 ");
}

// Without PLACEHOLDER_ID the placeholder has no Message-ID header, yet
// every status line names an id.
TEST_F(ArticleCommands, StatusLinesNameAnIdWithoutPlaceholderId) {
  start(UPSTREAM, READ_ALL, GROUPS);
  struct Case {
    const char* line;
    const char* status;
  } cases[] = {
      {"ARTICLE up.uncached:99", "220 99 <0> article retrieved - head and body follows\r\n"},
      {"HEAD up.uncached:99", "221 99 <0> article retrieved - head follows\r\n"},
      {"BODY up.uncached:99", "222 99 <0> article retrieved - body follows\r\n"},
      {"STAT up.uncached:99", "223 99 <0> article retrieved - request text separately\r\n"},
      {"xtarticle up.uncached:99", "220 99 <0> article retrieved - head and body follows\r\n"},
  };
  for (const Case& c : cases) {
    std::string reply = command(c.line);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n") + 2), c.status) << c.line;
  }
}

TEST_F(ArticleCommands, CancelledArticlesAreMissingForEveryCommand) {
  cancel_fast(UNCACHED, 99, 0);
  chan_set_group(ch, UNCACHED);
  for (const char* line : {"ARTICLE 99", "HEAD 99", "BODY 99", "STAT 99", "xtarticle 99"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(command(line), "423 no such article number in this group\r\n");
  }
}

TEST_F(ArticleCommands, FakeGapAnswersExactlyOneArticle) {
  test_gap_set();
  EXPECT_EQ(command("ARTICLE up.uncached:99"), "423 no such article found (FAKE GAP)\r\n");
  EXPECT_EQ(command("ARTICLE up.uncached:99").substr(0, 7), "220 99 ");
}

// The head an article was stored under, as HEAD sends it.
std::string stored_head(int g, int n) {
  string_object* h = item_head(g, n);
  return h ? std::string(str_view(h)) : "(none)";
}

std::string long_body(size_t bytes) {
  std::string body;
  for (int i = 0; body.size() < bytes; i++)
    body += i % 50 == 7 ? "..\r\n" : "line " + std::to_string(i) + " of a long body\r\n";
  return body;
}

TEST_F(ArticleCommands, StoredArticleIsSentByteForByteByEveryName) {
  std::string body = "first line\r\n..\r\n..starts with a dot\r\nlast line\r\n";
  ASSERT_EQ(post("local.cached", "<a1@test>", body), 1);
  int n = getend(CACHED);
  std::string head = stored_head(CACHED, n);
  std::string num = std::to_string(n);
  std::string article = head + "\r\n" + body + ".\r\n";
  chan_set_group(ch, CACHED);
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"ARTICLE " + num, "220 " + num + " <a1@test> article retrieved - head and body follows\r\n" + article},
      {"article <a1@test>", "220 " + num + " <a1@test> article retrieved - head and body follows\r\n" + article},
      {"ARTICLE local.cached:" + num,
       "220 " + num + " <a1@test> article retrieved - head and body follows\r\n" + article},
      {"HEAD " + num, "221 " + num + " <a1@test> article retrieved - head follows\r\n" + head + ".\r\n"},
      {"BODY <a1@test>", "222 " + num + " <a1@test> article retrieved - body follows\r\n" + body + ".\r\n"},
      {"STAT", "223 " + num + " <a1@test> article retrieved - request text separately\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(command(c.line), c.reply);
  }
  EXPECT_EQ(chan_artnum(ch), n);
}

// An id the history files where another article lies now (a number
// handed out twice, a bucket put back from elsewhere) is a miss for every
// command, never the other article; the article itself reads as before.
// The store reports the bucket once.
TEST_F(ArticleCommands, AnIdThatLeadsToAnotherArticleIsMissing) {
  ASSERT_EQ(post("local.cached", "<real@test>", "real body\r\n"), 1);
  int n = getend(CACHED);
  std::string pair = "local.cached/" + std::to_string(n);
  ASSERT_EQ(hist_add("<ghost@test>", date_text_at(-60), "", pair.c_str()), 1);
  ASSERT_EQ(hist_commit(), 1);
  log_capture log;
  for (const char* line : {"ARTICLE <ghost@test>", "BODY <ghost@test>", "HEAD <ghost@test>", "STAT <ghost@test>",
                           "xtarticle <ghost@test>"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(command(line), "430 no such article found\r\n");
  }
  std::string num = std::to_string(n);
  EXPECT_EQ(command("STAT <real@test>"), "223 " + num + " <real@test> article retrieved - request text separately\r\n");
  EXPECT_EQ(command("STAT local.cached:" + num),
            "223 " + num + " <real@test> article retrieved - request text separately\r\n");
  // A slave re-runs the lookup by the group and number its master names:
  // the article there must carry the id the reader asked for.
  ncmd_master_rerun(1);
  ncmd_master_rerun_id("<ghost@test>");
  EXPECT_EQ(command("STAT local.cached:" + num), "430 no such article found\r\n");
  ncmd_master_rerun_id("<real@test>");
  EXPECT_EQ(command("STAT local.cached:" + num),
            "223 " + num + " <real@test> article retrieved - request text separately\r\n");
  ncmd_master_rerun(0);
  std::string text = log.text();
  size_t first = text.find("holds <real@test>, not <ghost@test> of local.cached:" + num + ": kestrick rebuild_index");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("holds <real@test>", first + 1), std::string::npos) << text;
}

// Articles spread over many small buckets and read out of order (so reads
// move between buckets, the held record and the head cache) come whole and
// exact: long lines, one-line and dot-stuffed bodies, and a Message-ID of
// nearly the longest length accepted.
TEST_F(ArticleCommands, ArticlesComeWholeFromAcrossBucketEdges) {
  start(PLACEHOLDER + "BUCKET_SIZE 6000\n", READ_ALL, GROUPS);
  struct Case {
    std::string id, body;
  };
  std::vector<Case> cases = {
      {"<long-line@test>", std::string(5000, 'x') + "\r\nshort\r\n"},
      {"<one@test>", "x\r\n"},
      {"<dots@test>", "..\r\n...\r\n..tail\r\n"},
      {"<" + std::string(90, 'i') + "@test>", "a long id\r\n"},
  };
  for (int k = 0; k < 12; k++)
    cases.push_back({"<fill" + std::to_string(k) + "@test>", long_body(900 + size_t(k) * 517)});
  for (const Case& c : cases) ASSERT_EQ(post("local.cached", c.id, c.body), 1) << c.id;
  int high = getend(CACHED);
  int low = high - int(cases.size()) + 1;
  chan_set_group(ch, CACHED);
  // Every fifth article, round and round, then all again from the cache.
  for (int pass = 0; pass < 2; pass++) {
    for (size_t step = 0, i = 0; step < cases.size(); step++, i = (i + 5) % cases.size()) {
      const Case& c = cases[i];
      std::string num = std::to_string(low + int(i));
      SCOPED_TRACE(c.id.substr(0, 20) + " " + num);
      std::string head = stored_head(CACHED, low + int(i));
      ASSERT_NE(head.find("Message-ID: " + c.id + "\r\n"), std::string::npos);
      EXPECT_EQ(command("ARTICLE " + num),
                "220 " + num + " " + c.id + " article retrieved - head and body follows\r\n" + head + "\r\n" +
                    c.body + ".\r\n");
      EXPECT_EQ(command("BODY " + num), "222 " + num + " " + c.id + " article retrieved - body follows\r\n" +
                                            c.body + ".\r\n");
      EXPECT_EQ(command("HEAD " + num),
                "221 " + num + " " + c.id + " article retrieved - head follows\r\n" + head + ".\r\n");
    }
  }
}

// A long body leaves with its first piece, then straight from its bucket
// file (sendfile): no background steps, and the output holds no copy of it,
// traced channel or not.
TEST_F(ArticleCommands, LongBodyLeavesStraightFromItsBucketFile) {
  struct Case {
    size_t size;
    const char* settings;
    bool traced;
  } cases[] = {
      {3000, "", false},
      {50000, "", false},
      {50000, "BODY_CHUNK 4000\n", false},
      {2000000, "ITEM_MAX 3000000\n", false},
      // Older articles lie in buckets of their own, read through the read
      // handles; the newest in the bucket being appended to.
      {2000000, "ITEM_MAX 3000000\nBUCKET_SIZE 1000000\n", false},
      {2000000, "ITEM_MAX 3000000\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.settings + (c.traced ? " traced" : ""));
    start(std::string(PLACEHOLDER) + c.settings, READ_ALL, GROUPS);
    std::string body = long_body(c.size);
    ASSERT_EQ(post("local.cached", "<long@test>", body), 1);
    ASSERT_EQ(post("local.cached", "<later@test>", body), 1);
    chan_set_trace(ch, c.traced);
    for (const char* id : {"<long@test>", "<later@test>"}) {
      std::string line = std::string("BODY ") + id;
      ncmd_dispatch(ch, line.data());
      EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
      if (c.size > 1000000) {
        EXPECT_LT(mem_kind_use(MK_NNTP), 200000);
      }
      std::string got = reply();
      size_t status = got.find("\r\n") + 2;
      EXPECT_EQ(got.substr(status), body + ".\r\n");
      EXPECT_EQ(ncmd_bg_state(ch), BG_NONE);
    }
    chan_set_trace(ch, 0);
  }
}

// The open descriptors of the process.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

class SlowReader : public ArticleCommands {
 protected:
  std::string body = long_body(3000000);
  int low = 0;
  // Two big articles, each in a bucket of its own; small socket buffers, so
  // that a reply fills them long before its end.
  void SetUp() override {
    ArticleCommands::SetUp();
    start(PLACEHOLDER + "ITEM_MAX 5000000\nBUCKET_SIZE 1000000\n", READ_ALL, GROUPS);
    ASSERT_EQ(post("local.cached", "<slow1@test>", body), 1);
    ASSERT_EQ(post("local.cached", "<slow2@test>", body), 1);
    low = getend(CACHED) - 1;
    int small = 65536;
    setsockopt(nntp_socket(ch), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  std::string article(int n) {
    std::string num = std::to_string(n);
    std::string id = n == low ? "<slow1@test>" : "<slow2@test>";
    return "220 " + num + " " + id + " article retrieved - head and body follows\r\n" + stored_head(CACHED, n) +
           "\r\n" + body + ".\r\n";
  }
  // Sends the ARTICLE and writes until the socket takes no more: the reply
  // is then in flight, most of it not yet sent.
  void start_reply(int n) {
    std::string line = "ARTICLE local.cached:" + std::to_string(n);
    ncmd_dispatch(ch, line.data());
    while (nntp_pending(ch) && nntp_write_now(ch) > 0) {
    }
    ASSERT_GT(nntp_outsz(ch), 2000000);
  }
  const char* bucket_of(int n) { return FID_NAME(db_index_entry(CACHED, n)->fid); }
};

// A reader that takes its reply slowly gets it byte for byte, dot-stuffed
// lines and all, as the socket takes it in pieces; the descriptor the reply
// held is closed once it is sent.
TEST_F(SlowReader, GetsTheWholeArticleInPieces) {
  for (int n : {low, low + 1}) {
    SCOPED_TRACE(n);
    EXPECT_NE(command("HEAD local.cached:" + std::to_string(n)).substr(0, 4), "");  // its bucket is open
    int before = open_descriptors();
    start_reply(n);
    EXPECT_EQ(open_descriptors(), before + 1);
    EXPECT_EQ(reply(), article(n));
    EXPECT_EQ(open_descriptors(), before);
  }
}

// The bucket may go while the reply is sent (a purge removes it, its fid
// goes to a new bucket): the reply holds the file and finishes whole.
TEST_F(SlowReader, ABucketRemovedUnderTheReplyStillSendsItWhole) {
  std::string path = bucket_of(low);
  std::string want = article(low);
  start_reply(low);
  db_read_forget(db_index_entry(CACHED, low)->fid);
  ASSERT_TRUE(std::filesystem::remove(path));
  EXPECT_EQ(reply(), want);
}

// A bucket cut shorter under the reply cannot give the rest: the channel
// is closed before the article's end, never a cut article ended by ".".
TEST_F(SlowReader, ABucketCutUnderTheReplyClosesTheChannel) {
  log_capture log;
  std::string path = bucket_of(low);
  start_reply(low);
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
  std::string got = reply();
  EXPECT_FALSE(nntp_isopen(ch));
  EXPECT_LT(got.size(), article(low).size());
  EXPECT_NE(got.substr(got.size() - 5), "\r\n.\r\n");
  EXPECT_NE(log.text().find("nntp: lent file shorter than its range, closing chan["), std::string::npos);
}

// A reader that leaves in the middle: the reply's descriptor is closed with
// the channel.
TEST_F(SlowReader, AReaderLeavingMidReplyLeavesNoDescriptorOpen) {
  EXPECT_NE(command("HEAD local.cached:" + std::to_string(low)).substr(0, 4), "");
  int before = open_descriptors();
  start_reply(low);
  EXPECT_EQ(open_descriptors(), before + 1);
  chan_close_now(ch);
  EXPECT_EQ(open_descriptors(), before - 1);  // its socket went too
}

// A body whose last line has no line end (a local post file, mail or an
// rnews batch) is stored as it came and served with the line ended, so
// that the terminating "." stands on a line of its own; short bodies go
// out with the status line, long ones in background pieces.
TEST_F(ArticleCommands, ABodyWhoseLastLineHasNoLineEndIsServedEnded) {
  struct Case {
    std::string body, ended;
  };
  const std::string long_start = long_body(60000);
  const Case cases[] = {
      {"first line\r\nlast line", "first line\r\nlast line\r\n"},
      {"x", "x\r\n"},
      {"one line only, with no end at all", "one line only, with no end at all\r\n"},
      {"a\r\ncarriage return alone\r", "a\r\ncarriage return alone\r\n"},
      {"..\r\n..stuffed last line", "..\r\n..stuffed last line\r\n"},
      {long_start + "tail of a long body", long_start + "tail of a long body\r\n"},
  };
  chan_set_group(ch, CACHED);
  int k = 0;
  for (const Case& c : cases) {
    std::string id = "<open" + std::to_string(++k) + "@test>";
    SCOPED_TRACE(id);
    ASSERT_EQ(post("local.cached", id, c.body), 1);
    int n = getend(CACHED);
    std::string num = std::to_string(n);
    std::string head = stored_head(CACHED, n);
    // What is stored is what came.
    int next = 0;
    string_object* stored = db_get_body(CACHED, n, 0, 10000000, &next);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(std::string(str_view(stored)), c.body);
    for (int round = 0; round < 2; round++) {  // the second from the head cache
      std::string line = "ARTICLE " + num;
      ncmd_dispatch(ch, line.data());
      EXPECT_EQ(reply(), "220 " + num + " " + id + " article retrieved - head and body follows\r\n" + head +
                             "\r\n" + c.ended + ".\r\n");
      line = "BODY " + id;
      ncmd_dispatch(ch, line.data());
      EXPECT_EQ(reply(), "222 " + num + " " + id + " article retrieved - body follows\r\n" + c.ended + ".\r\n");
    }
  }
}

TEST_F(ArticleCommands, CommandsPipelinedBehindALongBodyWaitForIt) {
  start(PLACEHOLDER, READ_ALL, GROUPS);
  std::string body = long_body(100000);
  ASSERT_EQ(post("local.cached", "<long@test>", body), 1);
  // Both lines arrive in one read: the second waits for the background body.
  tcp_send(client, "BODY <long@test>\r\nSTAT <long@test>\r\n");
  usleep(20000);
  chan_read_input(ch);
  std::string got = reply();
  std::string stat = "223 " + std::to_string(getend(CACHED)) +
                     " <long@test> article retrieved - request text separately\r\n";
  ASSERT_GE(got.size(), stat.size());
  EXPECT_EQ(got.substr(got.size() - stat.size()), stat);
  EXPECT_EQ(got.find(body + ".\r\n"), got.find("\r\n") + 2);
}

// The test switches that imitate other servers: STAT_BUG starts STAT from
// the group's low number, INN_BUG shows gaps in the numbering.
TEST_F(ArticleCommands, StatTestSwitches) {
  start(PLACEHOLDER + "STAT_BUG true\nINN_BUG true\n", READ_ALL,
        "misc.test 20 21 y c 0 30 0 0 0 0 50 0 0\n");
  for (int i = 0; i < 4; i++)
    ASSERT_EQ(post("misc.test", "<s" + std::to_string(i) + "@test>", "body\r\n"), 1);
  ASSERT_EQ(getend(0), 24);
  chan_set_group(ch, 0);
  log_capture log;
  struct Case {
    const char* line;
    const char* reply;
    int current;  // the current article afterwards
  } cases[] = {
      {"STAT 24", "223 24 <s3@test> article retrieved - request text separately\r\n", 24},
      {"STAT 23", "430 no such article found\r\n", 21},
      {"STAT", "430 no such article found\r\n", 21},  // from the low number, 21: a gap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    chan_set_artnum(ch, 24);
    EXPECT_EQ(command(c.line), c.reply);
    EXPECT_EQ(chan_artnum(ch), c.current);
  }
  EXPECT_NE(log.text().find("resetting counter due to stat_bug"), std::string::npos);
  EXPECT_NE(log.text().find("Dummy gaps for testing 21, current now 21"), std::string::npos);
}

// A header-only group's bodies come from upstream; its placeholder is read
// like any article; a stored download marker sends the command upstream for
// the article it names. Only an article whose head is stored is fetched: a
// deleted one stays deleted.
TEST_F(ArticleCommands, HeaderOnlyArticlesAreFetched) {
  start(PLACEHOLDER + "HEADER_GROUPS up.*\n", READ_ALL, GROUPS);
  for (int n : {105, 106, 107}) ASSERT_EQ(store_upstream(UNCACHED, n), 1) << n;
  upstream = fake_fetch{};
  std::string head = "Message-ID: <f@up>\r\nSubject: fetched\r\n";
  std::string body = "fetched body\r\n";
  upstream.article = head + "\r\n" + body;
  upstream.arrived = upstream.article.size();
  upstream.complete = true;
  EXPECT_EQ(command("ARTICLE up.uncached:105"),
            "220 105 <f@up> article retrieved - head and body follows\r\n" + upstream.article + ".\r\n");
  EXPECT_EQ(command("BODY up.uncached:106"), "222 106 <f@up> article retrieved - body follows\r\n" + body + ".\r\n");
  EXPECT_EQ(upstream.requests, 2);
  item_delete(UNCACHED, 107);
  for (const char* line : {"ARTICLE up.uncached:107", "BODY up.uncached:107", "ARTICLE up.uncached:108"})
    EXPECT_EQ(command(line), "423 no such article number in this group\r\n") << line;
  EXPECT_EQ(command("ARTICLE <up107@test>"), "430 no such article found\r\n");
  EXPECT_EQ(upstream.requests, 2);

  log_capture log;
  EXPECT_EQ(command("BODY up.uncached:99").substr(0, 22), "222 99 <wait@here> art");
  EXPECT_NE(log.text().find("Not downloading body of downloading mesage"), std::string::npos);
  EXPECT_EQ(upstream.requests, 2);

  // A marker copied into another group's article is only text: nothing is
  // fetched for it.
  const std::string forged = ":torva_hdr_cache1923:up.uncached:44\r\n";
  ASSERT_EQ(post("local.cached", "<marker@test>", forged), 1);
  upstream.marker_group = UNCACHED;
  upstream.marker_number = 44;
  std::string got = command("ARTICLE <marker@test>");
  EXPECT_EQ(got.substr(0, 4), "220 ");
  EXPECT_NE(got.find("\r\n\r\n" + forged + ".\r\n"), std::string::npos) << got;
  EXPECT_EQ(upstream.requests, 2);
  // A marker naming the article itself is followed.
  int own = getend(CACHED);
  upstream.marker_group = CACHED;
  upstream.marker_number = own;
  EXPECT_EQ(command("ARTICLE <marker@test>"), "220 " + std::to_string(own) +
                                                 " <f@up> article retrieved - head and body follows\r\n" +
                                                 upstream.article + ".\r\n");
  EXPECT_EQ(upstream.number, own);
  EXPECT_EQ(upstream.requests, 3);
}

// The per-article authorization asked by ARTICLE has no routine behind it
// here and refuses: the reader is told and the channel closes.
// xtarticle sends only the first piece of a long body; wherever the piece
// stops inside a stuffed ".." line, the reply ends once, with whole lines.
TEST_F(ArticleCommands, XtarticleEndsAFirstPieceOnAWholeLine) {
  std::string body;
  for (int i = 0; i < 8000; i++) body += "..\r\n";  // longer than the first piece
  for (int chunk = 100; chunk < 104; chunk++) {
    SCOPED_TRACE(chunk);
    start(PLACEHOLDER + "BODY_CHUNK " + std::to_string(chunk) + "\n", READ_ALL, GROUPS);
    ASSERT_EQ(post("local.cached", "<dots@test>", body), 1);
    std::string got = command("xtarticle <dots@test>");
    ASSERT_EQ(got.rfind("220 ", 0), 0u) << got;
    size_t blank = got.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    std::string sent = got.substr(blank + 4);
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.substr(sent.size() - 3), ".\r\n");
    std::string lines = sent.substr(0, sent.size() - 3);
    EXPECT_GT(lines.size(), 0u);
    EXPECT_EQ(lines.size() % 4, 0u) << lines;
    EXPECT_EQ(lines, body.substr(0, lines.size()));
    EXPECT_LT(lines.size(), body.size());
  }
}

TEST_F(ArticleCommands, ArticleRefusedByReadAuthorizationClosesTheChannel) {
  start(PLACEHOLDER + "AUTH_READART true\n", READ_ALL, GROUPS);
  EXPECT_EQ(command("ARTICLE up.uncached:99"), "502 Limit exceeded \r\n");
  EXPECT_EQ(chan_state(ch), C_CLOSED);
}

TEST_F(ArticleCommands, ReadPermissionIsRememberedPerChannel) {
  EXPECT_EQ(ncmd_can_read_group(ch, -1), 1);
  EXPECT_EQ(ncmd_can_read_group(ch, CACHED), 1);
  EXPECT_EQ(ncmd_can_read_group(ch, SECRET), 0);
  EXPECT_EQ(ncmd_can_read_group(ch, CACHED), 1);
  ncmd_reset(ch);
  EXPECT_EQ(ncmd_can_read_group(ch, SECRET), 0);
}

}  // namespace
