// Article acceptance: real article texts through item_store, checked in the
// store, the history, the overview files, the verdict log and torva.rej.
#include "newsdb/item_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/date_parse.h"
#include "lib/hooks.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/msgid.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/hist_maint.h"
#include "newsdb/item_access.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
#include "store/db_add.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/replic.h"
#include "tests/store/store_tables.h"
#include "tests/support/child.h"
#include "tests/support/line_count_hook.h"
#include "tests/support/news_start.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// ---- The server and the feeds around the pipeline, recording what it asks ----------

namespace {
struct fake_services {
  std::vector<std::string> log;        // every log line
  int me_accepts = 1;                  // feed_test_me's answer
  std::string me_reason;               // the reason it sets when it refuses
  int spam = 0;                        // its refusal came from the spam filter
  std::vector<int> nospam_at_test;     // the skip-spam flag at each feed test
  int nospam = 0;
  int control_answer = 0;              // control_message's answer
  std::vector<std::string> controls;   // control texts handed on
  std::vector<std::string> cancels;    // cancel_by_id
  std::vector<std::string> fed;        // feed_article: "id groups @location"
  std::vector<std::string> mailed;     // tomail_match: "subject|xref"
  int nocem_calls = 0;
  std::set<std::string> no_post;       // groups the peer may not post to
  std::vector<std::string> spam_hosts;  // as named, in order
  std::vector<int> spam_flags;
  std::string nested;       // an article control_message stores itself
  int nested_result = -1;
  int break_links = 0;      // the store's append handle vanishes after db_add
  int saved_handle = -1;
};
fake_services fake;

std::string join(char** names, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? "," : "") + std::string(names[i]);
  return s;
}
}  // namespace

void log_to_listeners(const char* line) { fake.log.push_back(line); }
int feed_test_me(const char*, const char*, char**, const int*, const char*, long,
                 string_object*) {
  fake.nospam_at_test.push_back(fake.nospam);
  if (fake.me_accepts) return 1;
  msg_set_reason(fake.me_reason.c_str());
  return 0;
}
int feed_spam_tested() { return fake.spam; }
void feed_set_nospam(int on) { fake.nospam = on; }
int feed_article(const char* msgid, const char*, char** groups, const int*, const char*, long,
                 const char* location, string_object*) {
  int n = 0;
  while (groups[n]) n++;
  fake.fed.push_back(std::string(msgid) + " " + join(groups, n) + " @" +
                     (location ? location : "none"));
  return 1;
}
int tomail_match(const char* subject, const char* xref, const int*, int, const char*, long) {
  fake.mailed.push_back(std::string(subject) + "|" + xref);
  return 1;
}
int control_message(const char* text, string_object*) {
  fake.controls.push_back(text);
  if (!fake.nested.empty()) {
    // As the multi-part collector does: an article stored from inside the
    // acceptance of another.
    string_object* inner = str_new();
    str_set(inner, fake.nested.c_str());
    fake.nested.clear();
    fake.nested_result = item_store(inner, item_origin{});
    str_free(inner);
  }
  return fake.control_answer;
}
void cancel_by_id(const char* id) { fake.cancels.push_back(id); }
int nocem_process(string_object*, char**, int) { return ++fake.nocem_calls; }
int chan_can_post_group(int, const char* group) { return !fake.no_post.count(group); }
const char* chan_ipname(int) { return "peer.example.net"; }
void spam_set_host(const char* host) { fake.spam_hosts.push_back(host); }
void spam_flag_set(int on) { fake.spam_flags.push_back(on); }
// The end of db_add (its DBAddData timer): with break_links the store loses
// its append handle, so the links of a cross-post fail.
void cmdstat_done(int kind) {
  if (kind == 14 && fake.break_links && db_append().handle >= 0) {
    fake.saved_handle = db_append().handle;
    db_append().handle = -1;
  }
}

namespace {

// name high low status cached upto0 life count upto1 upto2 upto3 gid
// xover_age idle_days
constexpr const char* GROUPS =
    "misc.test 2 3 y c 0 10 0 0 0 0 1 0 0\n"
    "alt.test 10 11 y c 0 10 0 0 0 0 2 0 0\n"
    "comp.test 0 1 y c 0 10 0 0 0 0 3 0 0\n"
    "mod.test 2 3 m c 0 10 0 0 0 0 4 0 0\n"
    "gone.test 2 3 d c 0 10 0 0 0 0 5 0 0\n"
    "control 2 3 y c 0 10 0 0 0 0 6 0 0\n"
    "control.cancel 2 3 y c 0 10 0 0 0 0 7 0 0\n"
    "uncached.test 2 3 y n 0 10 0 0 0 0 8 0 0\n";

class ItemStore : public ::testing::Test {
 protected:
  temp_dir dir;
  string_object* item = str_new();
  std::string date = date_text_at(-3600);  // of the articles made by article()

  void SetUp() override { setup(""); }
  void TearDown() override {
    mend_links();
    hist_flush();
    hist_close();
    db_close_all();
    xover_cache_reset();
    xover_file_reset();
    item_store_reset();
    rej_close();
    replic_set("");
    str_free(item);
  }

  // Starts over with these settings and groups.
  void setup(const std::string& settings, const std::string& groups = GROUPS) {
    mend_links();
    fake = fake_services{};
    date = date_text_at(-3600);
    item_store_reset();
    rej_close();
    hist_flush();
    hist_close();
    db_close_all();
    for (const char* sub : {"t_WORKAREA", "t_SPOOL", "t_HISTORY"})
      std::filesystem::remove_all(dir.file(sub));
    test_config(dir, "LOG_REJ true\n" + settings);
    log_level_set_value(L_DEBUG);
    log_debug_classes_set("item:,itemxx:,part:,nocem:,debug:");
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\n" + groups);
    replic_set("");
    news_db_start();
    msg_set_peer("peer.example.net");
  }

  // Starts the store and the history again over the files as they are, as
  // the server does after an unclean stop.
  // As the server starts again: the store's checks, then the history's.
  void restart() {
    hist_close();
    db_close_all();
    news_db_start();
    ASSERT_EQ(hist_start_check(), 1);
  }

  // Gives the store back the handle break_links took.
  static void mend_links() {
    if (fake.saved_handle >= 0) db_append().handle = fake.saved_handle;
    fake.saved_handle = -1;
    fake.break_links = 0;
  }

  // An article: the usual headers, then `extra` header lines, the empty line
  // and the body.
  std::string article(const std::string& id, const std::string& groups,
                      const std::string& extra = "",
                      const std::string& body = "A body line.\r\n") const {
    return "Path: peer.example.net!poster\r\n"
           "From: Poster <poster@example.org>\r\n"
           "Newsgroups: " + groups + "\r\n"
           "Subject: About " + id + "\r\n"
           "Message-ID: " + id + "\r\n"
           "Date: " + date + "\r\n" + extra + "\r\n" + body;
  }

  int offer(const std::string& text, const item_origin& origin = {}) {
    str_set_bytes(item, text.data(), long(text.size()));
    return item_store(item, origin);
  }
  std::string stored_text() const { return std::string(str_view(item)); }

  // Log lines holding the text.
  int count_log(const std::string& text) const {
    int n = 0;
    for (const std::string& l : fake.log) n += l.find(text) != std::string::npos;
    return n;
  }
  bool logged(const std::string& text) const { return count_log(text) > 0; }

  std::string work(const std::string& name) const { return dir.file("t_WORKAREA/" + name); }
  std::string spool(const std::string& name) const { return dir.file("t_SPOOL/" + name); }
  std::string history() const { return read_file(dir.file("t_HISTORY/history.dat")); }
  std::string rej() {
    rej_close();
    return read_file(dir.file("t_LOGDIR/torva.rej"));
  }
  // The history line of the id ("" when none), without its LF.
  static std::string hist_line(const std::string& id) {
    const char* line = hist_exists(id.c_str());
    if (!line) return "";
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  static std::string hist_groups(const std::string& id) {
    std::string line = hist_line(id);
    size_t tab = line.rfind('\t');
    return tab == std::string::npos ? "?" : line.substr(tab + 1);
  }
  // In the history without an article and without an expiry.
  static bool remembered(const std::string& id) {
    std::string line = hist_line(id);
    return !line.empty() && line.find("~0~") != std::string::npos && hist_groups(id).empty();
  }
  // The stored text of article n of the group ("" when the store has none):
  // the bucket record less its "~len:number:gid:" header and its end mark.
  static std::string stored(const char* group, int n) {
    int length = 0;
    string_object* r = db_get(group_find(group), n, 0, 20000000, &length);
    if (!r) return "";
    std::string record(str_view(r));
    size_t colon = 0;
    for (int i = 0; i < 3 && colon != std::string::npos; i++) colon = record.find(':', colon + 1);
    if (record.size() < 2 || record[0] != '~' || colon == std::string::npos || record.back() != '^')
      return "bad record: " + record;
    return record.substr(colon + 1, record.size() - colon - 2);
  }
  // The group's overview file once everything held is written.
  static std::string overview(const char* group) {
    xover_write_cache_flush();
    xover_close();
    return read_file(xover_file(group_find(group)));
  }
  static group_rec* rec(const char* name) {
    int g = group_find(name);
    return g < 0 ? nullptr : gtab.recs[g];
  }
};

// ---- Refusals ---------------------------------------------------------------------------

TEST_F(ItemStore, RefusalsGiveTheirReasonVerdictAndRejectLine) {
  std::string long_group(98, 'g');
  struct Case {
    const char* what;
    std::string settings;
    std::string text;
    std::string logged;  // the verdict text
    std::string reason;
  };
  const Case cases[] = {
      {"empty", "", "", "Item is completely empty, not even a header", "NULL Item"},
      {"no message-id", "", "From: a@b\r\nNewsgroups: misc.test\r\n\r\nbody\r\n",
       "No message id in headers", "No msgid in headers"},
      {"bad message-id", "", article("<a b@c>", "misc.test"), "Faulty message ID format",
       "Faulty message ID format"},
      {"bare CR in a header", "", article("<cr@x>", "misc.test", "Subject: a\rBcc: x@y\r\n"),
       "Header holds a bare CR or LF", "Header holds a bare CR or LF"},
      {"bare LF in a header", "", article("<lf@x>", "misc.test", "X-Note: a\nBcc: x@y\r\n"),
       "Header holds a bare CR or LF", "Header holds a bare CR or LF"},
      {"no empty line", "", "Message-ID: <nb@x>\r\nNewsgroups: misc.test\r\n",
       "Item body is empty", "Item body is empty"},
      {"empty body refused", "REJECT_EMPTY true\n", article("<eb@x>", "misc.test", "", ""),
       "Item body is empty", "Item body is empty"},
      {"reply to the placeholder", "PLACEHOLDER_ID <ph@here>\n",
       article("<re@x>", "misc.test", "References: <a@b> <ph@here>\r\n"),
       "Sorry replies not permitted to this message, post a new message.",
       "Sorry replies not permitted to this message, post a new message."},
      {"group name of 98", "", article("<long@x>", "misc.test," + long_group),
       "Group name too long", "Group name too long"},
      {"unknown groups", "", article("<unk@x>", "no.such,none.either"),
       "No newsgroups in active.dat matched {no.such}",
       "No newsgroups in active.dat matched {no.such}"},
      {"deleted group only", "", article("<del@x>", "gone.test"),
       "No newsgroups in active.dat matched {gone.test}",
       "No newsgroups in active.dat matched {gone.test}"},
      {"moderated", "", article("<mod@x>", "misc.test,mod.test"), "Not approved by moderator",
       "Not approved by moderator"},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    SCOPED_TRACE(c.what);
    EXPECT_EQ(offer(c.text), 0);
    EXPECT_EQ(std::string(msg_reason()), c.reason);
    EXPECT_TRUE(logged(":in: reject: " + c.logged + ": peer.example.net: ")) << c.logged;
    EXPECT_NE(rej().find(" reject: " + c.logged + ": peer.example.net: "), std::string::npos);
    EXPECT_EQ(item_save_failed(), 0);
    EXPECT_EQ(item_was_duplicate(), 0);
    EXPECT_EQ(fake.fed.size(), 0u);
  }
}

// The age test refuses what is older than TOO_OLD days or more than four
// days ahead; what lies ahead more than FUTURE_LIMIT (a day unless set) or
// does not parse at all is named as such before it.
TEST_F(ItemStore, TheAgeTestLooksBothWaysUnlessSwitchedOff) {
  const std::string future = date_text_at(4 * 86400 + 600);
  const std::string old = date_text_at(-36 * 86400);
  const std::string too_old = "Message is too old";
  struct Case {
    std::string settings;
    std::string date;
    bool nocheck, noage;
    std::string reason;  // "" when stored
  };
  const Case cases[] = {
      {"", date_text_at(-34 * 86400), 0, 0, ""},
      {"", old, 0, 0, too_old},
      {"TOO_OLD 40\n", old, 0, 0, ""},
      {"FUTURE_LIMIT 0\n", future, 0, 0, too_old},
      {"", future, 0, 0, "Date too far in the future {" + future + "}"},
      {"FUTURE_OK true\n", future, 0, 0, ""},
      {"", old, 1, 0, ""},
      {"", old, 0, 1, ""},
      {"", "not a date at all", 0, 0, "Unparseable Date header {not a date at all}"},
      {"", "yesterday at noon", 0, 1, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    setup(c.settings);
    date = c.date;
    std::string id = "<age" + std::to_string(n++) + "@x>";
    SCOPED_TRACE(id + " " + c.date);
    int result = offer(article(id, "misc.test"), {.nocheck = c.nocheck, .noage = c.noage});
    if (c.reason.empty()) {
      EXPECT_EQ(result, 1) << msg_reason();
      continue;
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(msg_reason()), c.reason);
    EXPECT_EQ(count_log(":in: reject: "), 1);
    EXPECT_EQ(logged("item: Invalid date or too old={" + c.date + "} " + id), c.reason == too_old);
  }
}

// What a peer would refuse is refused here before it is stored and passed
// on: a peer's article (a peer channel, the UUCP feed, an upstream fetch)
// needs a From, a Subject, a Path and a Date; wherever the age test runs
// too, a Date must be there and lie no more than FUTURE_LIMIT ahead. Local
// posts (their server adds what a poster leaves out) and copies of stored
// articles are not a peer's.
TEST_F(ItemStore, APeersArticleCarriesWhatPeersRefuseWithout) {
  struct Case {
    const char* what;
    std::string settings;
    int channel;
    bool uucp, fetched, nocheck, noage;
    std::vector<std::string> drop;  // the headers left out
    long ahead;        // seconds the Date lies ahead of now
    std::string reason;  // "" when stored
  };
  const Case cases[] = {
      {"peer, whole", "", 3, 0, 0, 0, 0, {}, 0, ""},
      {"peer, no Subject", "", 3, 0, 0, 0, 0, {"Subject"}, 0, "Missing Subject header"},
      {"peer, no Path", "", 3, 0, 0, 0, 0, {"Path"}, 0, "Missing Path header"},
      {"peer, no Date", "", 3, 0, 0, 0, 0, {"Date"}, 0, "Missing Date header"},
      {"uucp, no Path", "", -1, 1, 0, 0, 0, {"Path"}, 0, "Missing Path header"},
      {"fetched, no Subject", "", -1, 0, 1, 0, 1, {"Subject"}, 0, "Missing Subject header"},
      {"fetched without age test, no Date", "", -1, 0, 1, 0, 1, {"Date"}, 0, "Missing Date header"},
      {"local, no Path or Subject", "", -1, 0, 0, 0, 0, {"Path", "Subject"}, 0, ""},
      {"local, no Date", "", -1, 0, 0, 0, 0, {"Date"}, 0, "Missing Date header"},
      {"local without age test, no Date", "", -1, 0, 0, 0, 1, {"Date"}, 0, ""},
      {"copy of a peer's, no Path", "", 3, 0, 0, 1, 0, {"Path"}, 0, ""},
      {"peer, a day and a minute ahead", "", 3, 0, 0, 0, 0, {}, 86460, "Date too far in the future"},
      {"peer, almost a day ahead", "", 3, 0, 0, 0, 0, {}, 86000, ""},
      {"peer, an hour ahead of a limit of an hour", "FUTURE_LIMIT 3600\n", 3, 0, 0, 0, 0, {}, 3700,
       "Date too far in the future"},
      {"peer, three days ahead with FUTURE_OK", "FUTURE_OK true\n", 3, 0, 0, 0, 0, {}, 3 * 86400, ""},
      {"local, three days ahead", "", -1, 0, 0, 0, 0, {}, 3 * 86400, "Date too far in the future"},
      {"local without age test, three days ahead", "", -1, 0, 0, 0, 1, {}, 3 * 86400, ""},
      {"peer, no From", "", 3, 0, 0, 0, 0, {"From"}, 0, "Missing From header"},
      {"local, no From", "", -1, 0, 0, 0, 0, {"From"}, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    setup(c.settings);
    SCOPED_TRACE(c.what);
    const item_origin origin{.channel = c.channel,
                             .uucp = c.uucp,
                             .from_peer = c.fetched,
                             .nocheck = c.nocheck,
                             .noage = c.noage};
    date = date_text_at(c.ahead ? c.ahead : -3600);
    std::string id = "<peer" + std::to_string(n++) + "@x>";
    std::string text = article(id, "misc.test");
    for (const std::string& name : c.drop) {
      size_t at = text.find(name + ": ");
      text.erase(at, text.find("\r\n", at) + 2 - at);
    }
    int result = offer(text, origin);
    if (c.reason.empty()) {
      EXPECT_EQ(result, 1) << msg_reason();
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(msg_reason()).substr(0, c.reason.size()), c.reason);
      EXPECT_TRUE(logged(":in: reject: " + c.reason)) << c.reason;
      EXPECT_EQ(hist_line(id), "");
      EXPECT_TRUE(fake.fed.empty());
    }
  }
}

// The article checks hold on every road an article comes in by: a peer, a
// local post, the UUCP feed, an upstream fetch. An article stored here
// before (an index rebuild adds it again, the manager copies it) is taken as
// it is, a group name in capitals filed as it always was.
TEST_F(ItemStore, ArticlesPeersRefuseAreRefusedOnEveryRoadButStoredOnesAreKept) {
  struct Road {
    const char* what;
    int channel;
    bool uucp, fetched, nofeed, nocheck;
  } roads[] = {
      {"peer", 3, 0, 0, 0, 0},    {"local", -1, 0, 0, 0, 0}, {"uucp", -1, 1, 0, 0, 0},
      {"fetched", -1, 0, 1, 0, 0}, {"re-added", -1, 0, 0, 1, 0}, {"copied", -1, 0, 0, 1, 1},
  };
  const std::string ahead = date_text_at(2 * 86400);
  const std::string past = date_text_at(-60);
  struct Fault {
    std::string extra;
    std::string groups;
    std::string reason;
  } faults[] = {
      {"X Bad: 1\r\n", "misc.test", "Bad header name {X Bad}"},
      {"Subject: again\r\n", "misc.test", "Duplicate Subject header"},
      {"", "Misc.Test", "Upper-case group name in Newsgroups header {Misc.Test}"},
      {"Injection-Date: " + ahead + "\r\n", "misc.test",
       "Injection-Date too far in the future {" + ahead + "}"},
      {"Injection-Date: soon\r\n", "misc.test", "Unparseable Injection-Date header {soon}"},
      {"Injection-Date: " + past + "\r\n", "misc.test", ""},
  };
  int n = 0;
  for (const Road& r : roads) {
    for (const Fault& f : faults) {
      setup("");
      const item_origin origin{.channel = r.channel,
                               .uucp = r.uucp,
                               .from_peer = r.fetched,
                               .nofeed = r.nofeed,
                               .nocheck = r.nocheck};
      std::string id = "<road" + std::to_string(n++) + "@x>";
      SCOPED_TRACE(std::string(r.what) + " " + f.reason);
      int result = offer(article(id, f.groups, f.extra), origin);
      bool refused = !f.reason.empty() && !r.nofeed;
      if (!refused) {
        EXPECT_EQ(result, 1) << msg_reason();
        EXPECT_NE(hist_line(id), "");
        continue;
      }
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(msg_reason()), f.reason);
      EXPECT_EQ(count_log(":in: reject: "), 1);
      EXPECT_EQ(hist_line(id), "");
      EXPECT_TRUE(fake.fed.empty());
    }
  }
}

// The id test of offers is the acceptance's too; an article stored before
// (an index rebuild adds it again, a copy files it once more) keeps the
// history's own test, so nothing stored is lost to it.
TEST_F(ItemStore, IdsPeersRefuseAreRefusedUnlessTheArticleIsStoredAlready) {
  struct Case {
    std::string id;
    bool nofeed;
    int stored;
  } cases[] = {
      {"<no-at-sign>", 0, 0},
      {"<two@at@signs>", 0, 0},
      {"<\xc3\xa9t\xc3\xa9@x>", 0, 0},
      {"<a..b@x>", 0, 0},
      {"<no-at-sign>", 1, 1},
      {"<ok@x>", 0, 1},
  };
  for (const Case& c : cases) {
    setup("");
    SCOPED_TRACE(c.id);
    EXPECT_EQ(offer(article(c.id, "misc.test"), {.nofeed = c.nofeed}), c.stored);
    if (!c.stored) {
      EXPECT_EQ(std::string(msg_reason()), "Faulty message ID format");
    }
  }
}

TEST_F(ItemStore, APeerAndTheUucpFeedPostOnlyWhereAllowed) {
  struct Case {
    std::string settings;
    int channel;
    bool uucp;
    std::string reason;  // "" when the check lets it pass
  };
  const Case cases[] = {
      {"IHAVE_ACCESS true\n", 3, 0, "access.conf rejected group alt.test"},
      {"IHAVE_ACCESS true\n", -1, 0, ""},
      {"", 3, 0, ""},
      {"SUCK_UUCP_GROUPS misc.*\n", -1, 1, "suck_uucp_groups rejected group alt.test from uucp feed"},
      {"SUCK_UUCP_GROUPS misc.*,alt.*\n", -1, 1, ""},
      {"SUCK_UUCP_GROUPS misc.*\n", -1, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    setup(c.settings);
    fake.no_post = {"alt.test"};
    std::string id = "<acc" + std::to_string(n++) + "@x>";
    SCOPED_TRACE(id);
    int result = offer(article(id, "misc.test,alt.test"), {.channel = c.channel, .uucp = c.uucp});
    // The filter knows the peer while the article is accepted, and the
    // local posts' tests after it see "local" again.
    ASSERT_FALSE(fake.spam_hosts.empty());
    EXPECT_EQ(fake.spam_hosts.front(), c.channel < 0 ? "local" : "peer.example.net");
    EXPECT_EQ(fake.spam_hosts.back(), "local");
    if (!c.reason.empty()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(msg_reason()), c.reason);
      EXPECT_TRUE(logged(":in: reject: " + c.reason + ": "));
    } else {
      EXPECT_EQ(std::string(msg_reason()).find("rejected group"), std::string::npos);
    }
  }
}

TEST_F(ItemStore, LocalFeedRulesRefuseWithTheirReasonAndRememberTheId) {
  struct Case {
    std::string settings;
    int spam;
    std::string hist;  // the id's history groups, "" none
  };
  const Case cases[] = {
      {"", 0, ""},
      {"", 1, ""},
      {"REJECT_ADDHIST false\n", 0, "none"},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    fake.me_accepts = 0;
    fake.me_reason = "Site already in path";
    fake.spam = c.spam;
    EXPECT_EQ(offer(article("<me@x>", "misc.test")), 0);
    EXPECT_EQ(std::string(msg_reason()), "Site already in path");
    EXPECT_TRUE(logged(":in: reject: Feedrule: Site already in path: "));
    EXPECT_EQ(fake.spam_flags.back(), c.spam) << "the spam mark follows the filter";
    if (c.hist == "none") {
      EXPECT_EQ(hist_line("<me@x>"), "");
    } else {
      // Remembered without groups, so it is not offered again.
      EXPECT_TRUE(remembered("<me@x>"));
    }
    EXPECT_EQ(fake.nospam, 0);
  }
}

TEST_F(ItemStore, ControlArticlesMeetTheFeedRulesAsConfigured) {
  struct Case {
    std::string settings;
    std::string control;
    int tested;  // feed_test_me ran
    int nospam;  // with the spam filter skipped
  };
  const Case cases[] = {
      {"", "cancel <a@b>", 1, 1},
      {"CANCEL_ME true\nCONTROL_ME false\n", "cancel <a@b>", 0, 0},
      {"CANCEL_ME true\n", "cancel <a@b>", 1, 0},
      {"", "newgroup x.y", 1, 0},
      {"CONTROL_ME false\nCONTROL_RULES_ONLY true\n", "newgroup x.y", 1, 1},
      {"CONTROL_ME false\n", "newgroup x.y", 0, 0},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    fake.control_answer = 1;
    offer(article("<ctl@x>", "misc.test", "Control: " + c.control + "\r\n"));
    SCOPED_TRACE(c.settings + c.control);
    ASSERT_EQ(int(fake.nospam_at_test.size()), c.tested);
    if (c.tested) {
      EXPECT_EQ(fake.nospam_at_test[0], c.nospam);
    }
    EXPECT_EQ(fake.nospam, 0);
    EXPECT_EQ(fake.controls, std::vector<std::string>{c.control});
  }
}

TEST_F(ItemStore, ARefusedCancelIsRefusedAndItsIdRemembered) {
  fake.control_answer = 0;
  EXPECT_EQ(offer(article("<can@x>", "misc.test", "Control: cancel <victim@x>\r\n")), 0);
  EXPECT_EQ(std::string(msg_reason()), "Unwanted control item");
  EXPECT_TRUE(logged(":in: reject: Control item rejected {cancel <victim@x>}: "));
  EXPECT_TRUE(remembered("<can@x>"));
  EXPECT_EQ(fake.fed.size(), 0u);
  // Offered again it is a duplicate.
  fake.log.clear();
  EXPECT_EQ(offer(article("<can@x>", "misc.test", "Control: cancel <victim@x>\r\n")), 0);
  EXPECT_EQ(item_was_duplicate(), 1);
  EXPECT_TRUE(fake.controls.size() == 1);
}

TEST_F(ItemStore, AnIdInTheHistoryIsADuplicate) {
  ASSERT_EQ(hist_add("<dup@x>", "", "", "misc.test/3 "), 1);
  EXPECT_EQ(offer(article("<dup@x>", "misc.test")), 0);
  EXPECT_EQ(item_was_duplicate(), 1);
  EXPECT_EQ(std::string(msg_reason()), "Already in history file");
  EXPECT_TRUE(logged(":in: reject: Already got message entire item: peer.example.net: : <dup@x>"));
  EXPECT_TRUE(logged("item: already got it {<dup@x>} {About <dup@x>} already exists, ignoring it."));
  // The result holds until the next article, which clears it once its id is
  // well formed.
  offer(article("<a b>", "misc.test"));
  EXPECT_EQ(item_was_duplicate(), 1);
  offer(article("<fresh@x>", "misc.test"));
  EXPECT_EQ(item_was_duplicate(), 0);
}

TEST_F(ItemStore, NoNewsgroupsHeaderIsRefusedWithAnErrorLine) {
  std::string text = article("<nong@x>", "x");
  text.erase(text.find("Newsgroups: x\r\n"), 15);
  EXPECT_EQ(offer(text), 0);
  EXPECT_EQ(std::string(msg_reason()), "No newsgroups header");
  EXPECT_TRUE(logged(":error: item: No Newsgroups in header"));
}

TEST_F(ItemStore, ModeratedGroupsNeedApproval) {
  struct Case {
    std::string settings, extra, groups;
    int refused;
  };
  const Case cases[] = {
      {"", "", "misc.test,mod.test", 1},
      {"", "", "mod.test,misc.test", 1},
      {"", "Approved: moderator@example.org\r\n", "misc.test,mod.test", 0},
      {"MODERATED_NOCHECK true\n", "", "misc.test,mod.test", 0},
      {"", "", "no.such,misc.test", 0},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    SCOPED_TRACE(c.groups + " " + c.extra + c.settings);
    int result = offer(article("<m@x>", c.groups, c.extra));
    EXPECT_EQ(item_refused_unapproved(), c.refused);
    EXPECT_EQ(int(rec("mod.test")->refused), c.refused);
    if (c.refused) {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(logged(":in: reject: Not approved by moderator: peer.example.net: " +
                         c.groups.substr(0, c.groups.find(',')) + ": <m@x>"));
    }
  }
}

TEST_F(ItemStore, NoGroupToStoreInRemembersTheIdAndMayAskForActiveDat) {
  EXPECT_EQ(offer(article("<none@x>", "no.such")), 0);
  EXPECT_TRUE(remembered("<none@x>"));
  EXPECT_TRUE(logged("item: YOU MAY NEED TO GET ACTIVE.DAT FROM YOUR FEED SITE"));
  std::string many;
  for (int i = 0; i < 10; i++) many += "group" + std::to_string(i) + ".test 0 1 y c\n";
  setup("", many);
  EXPECT_EQ(offer(article("<none2@x>", "no.such")), 0);
  EXPECT_FALSE(logged("YOU MAY NEED"));
  EXPECT_EQ(offer(article("<none3@x>", "")), 0);
  EXPECT_EQ(std::string(msg_reason()), "No newsgroups header");
}

// ---- Modes ------------------------------------------------------------------------------

TEST_F(ItemStore, FilingOnlyModeKeepsACopyAndNothingElse) {
  fileonly();
  EXPECT_TRUE(logged(":error: Now only filing incoming articles"));
  for (int i = 1; i <= 3; i++) {
    std::string text = article("<file" + std::to_string(i) + "@x>", "misc.test");
    EXPECT_EQ(offer(text), 1);
    EXPECT_EQ(read_file(spool("store_" + std::to_string(i) + ".itm")), text);
  }
  EXPECT_EQ(hist_line("<file1@x>"), "");
  EXPECT_EQ(fake.fed.size(), 0u);
  EXPECT_EQ(rec("misc.test")->high, 2);
  fileonly();
  EXPECT_TRUE(logged(":error: Now storing incoming articles properly again"));
}

TEST_F(ItemStore, DebugCopiesTurnOverAtDebugStore) {
  struct Case {
    std::string value;
    std::vector<int> numbers;
  };
  const Case cases[] = {{"3", {1, 2, 1, 2}}, {"1", {1, 1}}, {"yes", {1, 1}}};
  for (const Case& c : cases) {
    setup("DEBUG_STORE " + c.value + "\n");
    for (size_t k = 0; k < c.numbers.size(); k++) {
      std::string text = article("<dbg" + std::to_string(k) + "@x>", "no.such");
      offer(text);
      EXPECT_EQ(read_file(spool("store_" + std::to_string(c.numbers[k]) + ".itm")), text)
          << c.value << " " << k;
    }
    EXPECT_FALSE(file_present(spool("store_3.itm")));
  }
}

TEST_F(ItemStore, SpeedTestAcceptsWithoutProcessingAndCounts) {
  speed_test(1);
  EXPECT_EQ(offer(article("<sp@x>", "misc.test")), 1);
  EXPECT_EQ(offer(""), 1);
  EXPECT_EQ(hist_line("<sp@x>"), "");
  EXPECT_EQ(rec("misc.test")->high, 2);
  std::string stats = post_stats();
  EXPECT_EQ(stats.substr(0, 28), "Posts 2, Cross 0, Time 0,   ") << stats;
  EXPECT_NE(stats.find("Speed 2  0 /second \n"), std::string::npos) << stats;
  post_stats_reset();
  EXPECT_EQ(std::string(post_stats()).substr(0, 17), "Posts 0, Cross 0,");
  speed_test(0);
}

// ---- Steps on their own -----------------------------------------------------------------

TEST(ItemSteps, NewsAnswersMovesToTheFrontOnlyAsAWholeName) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a.b,news.answers", "news.answers,a.b"},
      {"a.b,news.answers,c.d", "news.answers,a.b,c.d"},
      {"news.answers,a.b", "news.answers,a.b"},
      {"a.b,c.d", "a.b,c.d"},
      {"a.b,news.answers.x,c.d", "a.b,news.answers.x,c.d"},
      {"a.b,news.answers.x,news.answers", "news.answers,a.b,news.answers.x"},
      {"a.b,news.answers c.d", "news.answers,a.b c.d"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char list[100];
    std::strcpy(list, c.in);
    newsgroups_reorder(list);
    EXPECT_STREQ(list, c.out) << c.in;
  }
}

TEST(ItemSteps, LinesCountLineFeeds) {
  struct Case {
    std::string text;
    int lines;
  };
  const Case cases[] = {{"", 0}, {"a", 0}, {"a\r\n", 1}, {"a\r\n\r\nb\r\nc", 3}, {"\n\n\n", 3}};
  string_object* s = str_new();
  for (const Case& c : cases) {
    str_set_bytes(s, c.text.data(), long(c.text.size()));
    EXPECT_EQ(item_lines(s), c.lines) << c.text;
  }
  EXPECT_EQ(item_lines(nullptr), 0);
  str_free(s);
}

TEST_F(ItemStore, BodyCheckAppendsALineToAnEmptyBody) {
  struct Case {
    std::string settings;
    bool upstream;
    std::string text;
    int ok;
    std::string after;
  };
  const Case cases[] = {
      {"", 0, "A: b\r\n\r\nbody\r\n", 1, "A: b\r\n\r\nbody\r\n"},
      {"", 0, "A: b\r\n\r\n", 1, "A: b\r\n\r\n\r\n"},
      {"REJECT_EMPTY true\n", 0, "A: b\r\n\r\n", 0, "A: b\r\n\r\n"},
      {"REJECT_EMPTY true\n", 1, "A: b\r\n\r\n", 1, "A: b\r\n\r\n"},
      {"", 0, "A: b\r\n", 0, "A: b\r\n"},
      {"", 0, "", 0, ""},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    str_set_bytes(item, c.text.data(), long(c.text.size()));
    EXPECT_EQ(item_body_ok(item, {.from_upstream = c.upstream}), c.ok) << c.text;
    EXPECT_EQ(stored_text(), c.after);
  }
  EXPECT_EQ(item_body_ok(nullptr, {}), 0);
}

TEST_F(ItemStore, InpathsLogKeepsADayPerFile) {
  std::string fresh = work("inpaths.new"), done = work("inpaths.dat");
  inpaths_log("Path: me!a!b\r\n");
  inpaths_log("Path: me!c\r\n");
  EXPECT_EQ(read_file(fresh), "Path: me!a!b\nPath: me!c\n");
  EXPECT_FALSE(file_present(done));

  // A restart on the same day goes on appending: yesterday's inpaths.dat stays.
  dir.write("t_WORKAREA/inpaths.dat", "yesterday\n");
  item_store_reset();
  inpaths_log("Path: me!d\r\n");
  EXPECT_EQ(read_file(fresh), "Path: me!a!b\nPath: me!c\nPath: me!d\n");
  EXPECT_EQ(read_file(done), "yesterday\n");

  // A file last written on another day becomes inpaths.dat.
  item_store_reset();
  time_t before = now() - 2 * 86400;
  struct utimbuf times {before, before};
  ASSERT_EQ(utime(fresh.c_str(), &times), 0);
  inpaths_log("Path: me!e\r\n");
  EXPECT_EQ(read_file(done), "Path: me!a!b\nPath: me!c\nPath: me!d\n");
  EXPECT_EQ(read_file(fresh), "Path: me!e\n");
}

// ---- Stored articles ----------------------------------------------------------------------

TEST_F(ItemStore, AGoodArticleIsStoredWithItsNewHeadHistoryAndOverview) {
  std::string text = article("<good@x>", "misc.test", "References: <a@b>\r\n");
  int count = rec("misc.test")->count;
  ASSERT_EQ(offer(text), 1);
  EXPECT_EQ(std::string(msg_reason()), "No reason");
  EXPECT_TRUE(logged(":in: ok: Item stored on local system: peer.example.net: misc.test: <good@x>"));
  EXPECT_EQ(rej(), "");

  // The head: our Path and Xref in place of the article's own.
  std::string want = text;
  want.replace(0, std::string("Path: peer.example.net!poster\r\n").size(), "");
  size_t blank = want.find("\r\n\r\n");
  want.insert(blank + 2, "Path: " + std::string(path_host()) + "!peer.example.net!poster\r\nXref: " +
                             std::string(xref_host()) + " misc.test:3\r\n");
  EXPECT_EQ(stored_text(), want);
  EXPECT_EQ(stored("misc.test", 3), want);
  EXPECT_EQ(rec("misc.test")->high, 3);
  EXPECT_EQ(rec("misc.test")->count, count + 1);

  // The history line answers at once; the background pass puts it in the
  // file (a start after a kill gives it back from the store).
  EXPECT_NE(hist_exists("<good@x>"), nullptr);
  item_write_behind();
  std::string line = "<good@x>\t";
  std::string dat = history();
  ASSERT_EQ(dat.substr(0, line.size()), line) << dat;
  EXPECT_EQ(dat.substr(dat.find("\t", line.size())), "\tmisc.test/3 \n");
  EXPECT_EQ(hist_line_date(dat.c_str()), nntp_date_parse(date.c_str()));

  // The overview record: Bytes is the stored article's own length, Lines
  // its one body line.
  std::string xov = overview("misc.test");
  std::string fields = "3\tAbout <good@x>\tPoster <poster@example.org>\t" + date +
                       "\t<good@x>\t<a@b>\t" + std::to_string(want.size()) + "\t1\tXref: " +
                       std::string(xref_host()) + " misc.test:3\n";
  EXPECT_EQ(xov, fields);

  // The feeds and the mail gateway, with the location of the stored bytes.
  ASSERT_EQ(fake.fed.size(), 1u);
  EXPECT_EQ(fake.fed[0], "<good@x> misc.test @misc.test:3" + std::string(db_location()));
  EXPECT_EQ(std::string(db_location()).substr(0, 5), ":0:0:");
  EXPECT_EQ(fake.mailed, std::vector<std::string>{"About <good@x>|Xref: " + std::string(xref_host()) +
                                                  " misc.test:3\r\n"});
  EXPECT_TRUE(logged("itemxx: Saving to group:0 {misc.test:3} "));
  EXPECT_TRUE(logged("item: Item added {misc.test} {<good@x>} 3 "));
  EXPECT_EQ(std::string(post_stats()).substr(0, 16), "Posts 1, Cross 1");

  // Offered again: a duplicate.
  EXPECT_EQ(offer(text), 0);
  EXPECT_EQ(item_was_duplicate(), 1);
  EXPECT_EQ(std::string(msg_reason()), "Already in history file");
  EXPECT_EQ(rec("misc.test")->high, 3);
}

TEST_F(ItemStore, ACrossPostIsStoredOnceAndNumberedInEachGroupOnce) {
  ASSERT_EQ(offer(article("<cross@x>", "misc.test,alt.test,misc.test,no.such,gone.test")), 1);
  std::string xref = "Xref: " + std::string(xref_host()) + " misc.test:3 alt.test:11\r\n";
  EXPECT_NE(stored_text().find(xref), std::string::npos);
  EXPECT_EQ(stored("misc.test", 3), stored_text());
  EXPECT_EQ(stored("alt.test", 11), stored_text());
  EXPECT_EQ(hist_groups("<cross@x>"), "misc.test/3 alt.test/11 ");
  EXPECT_EQ(rec("misc.test")->high, 3);
  EXPECT_EQ(rec("alt.test")->high, 11);
  EXPECT_TRUE(logged("item: No such group here {no.such}"));
  EXPECT_TRUE(logged("item: ignore message to deleted group gone.test"));
  // One bucket record: the bucket holds the article once.
  std::string bucket = read_file(spool("db_0.itm"));
  EXPECT_EQ(bucket.find("Message-ID: <cross@x>"), bucket.rfind("Message-ID: <cross@x>"));
  // An overview line in each group's file.
  EXPECT_EQ(overview("misc.test").substr(0, 2), "3\t");
  EXPECT_EQ(overview("alt.test").substr(0, 3), "11\t");
  EXPECT_NE(overview("alt.test").find("\tXref: " + std::string(xref_host()) + " misc.test:3 alt.test:11\n"),
            std::string::npos);
  EXPECT_EQ(std::string(post_stats()).substr(0, 16), "Posts 1, Cross 2");
  EXPECT_EQ(fake.fed.size(), 1u);
}

TEST_F(ItemStore, AStoreRefusalLeavesNothingAndTheArticleIsStoredOnceLater) {
  setup("ITEM_MAX 600\n");
  int count = rec("misc.test")->count;
  std::string text = article("<big@x>", "misc.test,alt.test", "", std::string(700, 'x') + "\r\n");
  EXPECT_EQ(offer(text), 0);
  EXPECT_EQ(item_save_failed(), 1);
  EXPECT_EQ(std::string(msg_reason()), "Save failed");
  EXPECT_TRUE(logged(":in: reject: Item save failed, possible disk problem: "));
  EXPECT_TRUE(logged("db_add: rejecting item too big"));
  EXPECT_EQ(hist_line("<big@x>"), "");
  EXPECT_EQ(rec("misc.test")->count, count);
  EXPECT_EQ(overview("misc.test"), "");
  EXPECT_EQ(fake.fed.size(), 0u);

  // Offered again once the store takes it: stored once, under new numbers.
  test_config(dir, "LOG_REJ true\nITEM_MAX 100000\n");
  EXPECT_EQ(offer(text), 1);
  EXPECT_EQ(item_save_failed(), 0);
  EXPECT_EQ(hist_groups("<big@x>"), "misc.test/4 alt.test/12 ");
  EXPECT_EQ(stored("misc.test", 3), "");
  EXPECT_EQ(stored("misc.test", 4), stored_text());
  EXPECT_EQ(rec("misc.test")->count, count + 1);
  EXPECT_EQ(overview("misc.test").substr(0, 2), "4\t");
}

TEST_F(ItemStore, AFailedLinkLeavesTheIndexAndTheHistoryAgreeing) {
  fake.break_links = 1;
  std::string text = article("<link@x>", "misc.test,alt.test");
  EXPECT_EQ(offer(text), 0);
  EXPECT_EQ(item_save_failed(), 1);
  EXPECT_EQ(std::string(msg_reason()), "Save failed");
  mend_links();
  EXPECT_EQ(stored("alt.test", 11), "");
  EXPECT_EQ(rec("alt.test")->count, 0);
  EXPECT_EQ(fake.fed.size(), 0u);
  EXPECT_EQ(overview("misc.test"), "");
  // A record the store still holds is listed in the history, and a pair the
  // history lists is in the store.
  bool kept = !stored("misc.test", 3).empty();
  EXPECT_EQ(hist_groups("<link@x>"), kept ? "misc.test/3 " : "?");

  // Offered again it is refused as a duplicate where it was kept, or stored
  // once in both groups.
  int result = offer(text);
  EXPECT_EQ(result, kept ? 0 : 1);
  EXPECT_EQ(item_was_duplicate(), kept ? 1 : 0);
  if (!kept) {
    EXPECT_EQ(hist_groups("<link@x>"), "misc.test/4 alt.test/12 ");
  }
}

TEST_F(ItemStore, ControlArticlesAreFiledInTheirControlGroupAndFedAsPosted) {
  struct Case {
    std::string groups;   // of the table
    std::string extra;    // headers
    std::string control;  // handed to control_message
    std::string filed;    // group/number in the history
  };
  const std::string plain = "misc.test 2 3 y c 0 10 0 0 0 0 1 0 0\n";
  const Case cases[] = {
      {GROUPS, "Control: cancel <v@x>\r\n", "cancel <v@x>", "control.cancel/3 "},
      {plain + "control 2 3 y c 0 10 0 0 0 0 6 0 0\n", "Control: cancel <v@x>\r\n", "cancel <v@x>",
       "control/3 "},
      {GROUPS, "Control: newgroup foo.bar\r\n", "newgroup foo.bar", "control/3 "},
      {GROUPS, "", "newgroup foo.bar", "control/3 "},  // the Subject below
      {plain, "Control: cancel <v@x>\r\n", "cancel <v@x>", ""},
  };
  for (const Case& c : cases) {
    setup("", c.groups);
    fake.control_answer = 1;
    std::string text = article("<ctl@x>", "misc.test", c.extra);
    if (c.extra.empty()) text.replace(text.find("Subject: About <ctl@x>"), 22, "Subject: cmsg newgroup foo.bar");
    SCOPED_TRACE(c.control + " " + c.filed);
    int result = offer(text);
    EXPECT_EQ(fake.controls, std::vector<std::string>{c.control});
    EXPECT_EQ(hist_groups("<ctl@x>"), c.filed);
    if (c.filed.empty()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(msg_reason()), "No newsgroups in active.dat matched {control}");
      continue;
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(rec("misc.test")->high, 2);
    // The feeds see the groups as posted.
    ASSERT_EQ(fake.fed.size(), 1u);
    EXPECT_EQ(fake.fed[0].substr(0, 19), "<ctl@x> misc.test @");
  }
}

TEST_F(ItemStore, ARefusedControlMessageOfAnotherKindIsStillStored) {
  fake.control_answer = 0;
  EXPECT_EQ(offer(article("<ng@x>", "misc.test", "Control: newgroup foo.bar\r\n")), 1);
  EXPECT_TRUE(logged(":in: reject: Control item rejected {newgroup foo.bar}: "));
  EXPECT_EQ(hist_groups("<ng@x>"), "control/3 ");
  // Under nocontrol the control text is not acted on at all, and a cancel
  // only with REBUILD_CANCEL.
  struct Case {
    std::string settings, control;
    size_t handed;
  };
  const Case cases[] = {
      {"", "newgroup a.b", 0}, {"", "cancel <v@x>", 0}, {"REBUILD_CANCEL true\n", "cancel <v@x>", 1}};
  for (const Case& c : cases) {
    setup(c.settings);
    fake.control_answer = 1;
    offer(article("<nc@x>", "misc.test", "Control: " + c.control + "\r\n"), {.nocontrol = true});
    EXPECT_EQ(fake.controls.size(), c.handed) << c.settings << c.control;
  }
}

TEST_F(ItemStore, SupersedesCancelsOnlyWhereTheControlRulesLetItsSenderCancel) {
  struct Case {
    std::string settings;
    int control_answer;
    std::vector<std::string> controls;
  };
  const Case cases[] = {
      {"", 1, {"cancel <old@x>"}},
      {"", 0, {"cancel <old@x>"}},
      {"SUPER_IGNORE true\n", 1, {}},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    fake.control_answer = c.control_answer;
    EXPECT_EQ(offer(article("<new@x>", "misc.test", "Supersedes: <old@x>\r\n")), 1);
    EXPECT_EQ(fake.controls, c.controls);
    EXPECT_TRUE(fake.cancels.empty()) << "no cancel without the control rules";
    EXPECT_EQ(hist_groups("<new@x>"), "misc.test/3 ");
  }
}

TEST_F(ItemStore, NewgroupAutoCreatesOnlyALoneValidName) {
  struct Case {
    std::string settings, groups;
    bool created;
    std::string reason;  // of a refusal
  };
  const std::string name89(89, 'n'), name90(90, 'n');
  const Case cases[] = {
      {"NEWGROUP_AUTO true\n", "brand.new", true, ""},
      {"NEWGROUP_AUTO true\n", name89, true, ""},
      {"NEWGROUP_AUTO true\n", name90, false,
       "No newsgroups in active.dat matched {" + name90.substr(0, 80) + "}"},
      {"NEWGROUP_AUTO true\n", "bad/name", false, "No newsgroups in active.dat matched {bad/name}"},
      {"NEWGROUP_AUTO true\n", "one.new,two.new", false, "No newsgroups in active.dat matched {one.new}"},
      {"", "brand.new", false, "No newsgroups in active.dat matched {brand.new}"},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    SCOPED_TRACE(c.groups);
    int result = offer(article("<auto@x>", c.groups));
    std::string first = c.groups.substr(0, c.groups.find(','));
    EXPECT_EQ(group_find(first.c_str()) >= 0, c.created);
    EXPECT_EQ(logged("Auto creating news group (" + first + ")"), c.created);
    if (c.created) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(hist_groups("<auto@x>"), first + "/3 ");
      // On disk before the article was reported stored.
      EXPECT_NE(read_file(work("active.dat")).find("\n" + first + " 3 3 y n 0 0 1 "), std::string::npos);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(msg_reason()), c.reason);
    }
  }
}

TEST_F(ItemStore, TheStoredHeadFollowsTheSettings) {
  struct Case {
    std::string settings, groups, extra;
    std::vector<std::string> present, absent;
  };
  const std::string me = path_host(), host = xref_host();
  const Case cases[] = {
      {"XREF_ALWAYS false\n", "misc.test", "", {"Path: " + me + "!peer.example.net!poster\r\n"}, {"Xref:"}},
      {"XREF_ALWAYS false\n", "misc.test,alt.test", "", {"Xref: " + host + " misc.test:3 alt.test:11\r\n"}, {}},
      {"STRIP_ALLPATHS true\n", "misc.test", "", {"Path: " + me + "!\r\n"}, {"peer.example.net"}},
      {"", "misc.test", "Xref: other misc.test:99\r\nRelay-Version: x\r\n y\r\n",
       {"Xref: " + host + " misc.test:3\r\n"}, {"other", "Relay-Version", " y\r\n"}},
      {"LINES_ADD true\n", "misc.test", "", {"\r\nLines: "}, {}},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    SCOPED_TRACE(c.settings + c.groups);
    ASSERT_EQ(offer(article("<head@x>", c.groups, c.extra)), 1);
    std::string head = stored("misc.test", 3);
    head = head.substr(0, head.find("\r\n\r\n") + 2);
    for (const std::string& p : c.present) EXPECT_NE(head.find(p), std::string::npos) << p << head;
    for (const std::string& a : c.absent) EXPECT_EQ(head.find(a), std::string::npos) << a << head;
  }
  // Without an incoming Path the new one names this server alone.
  setup("");
  std::string text = article("<nopath@x>", "misc.test");
  text.erase(0, text.find("\r\n") + 2);
  ASSERT_EQ(offer(text), 1);
  EXPECT_EQ(stored("misc.test", 3).find("Path: " + me + "\r\n"), text.find("\r\n\r\n") + 2);
}

TEST_F(ItemStore, MessageIdIsRespelledAndItemAddIsAppended) {
  setup("ITEM_ADD true\n");
  dir.write("t_CONFIG/item.add", "-- \nadded line\n");
  std::string text = article("<spell@x>", "misc.test");
  text.replace(text.find("Message-ID:"), 11, "message-id:");
  str_set_bytes(item, text.data(), long(text.size()));
  ASSERT_EQ(item_store(item), 1);
  EXPECT_EQ(stored_text(), text) << "the caller's article is not changed";
  std::string s = stored("misc.test", 3);
  EXPECT_NE(s.find("\r\nMessage-ID: <spell@x>\r\n"), std::string::npos);
  EXPECT_EQ(s.find("message-id:"), std::string::npos);
  const std::string tail = "A body line.\r\n-- \r\nadded line\r\n";
  ASSERT_GT(s.size(), tail.size());
  EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
}

TEST_F(ItemStore, EmptyBodiesAndTheFeedSwitches) {
  struct Case {
    std::string settings;
    bool upstream, nofeed;
    std::string body;  // as stored
    size_t fed;
  };
  const Case cases[] = {
      {"", 0, 0, "\r\n", 1},
      {"", 1, 0, "", 0},
      {"", 0, 1, "\r\n", 0},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    ASSERT_EQ(offer(article("<empty@x>", "misc.test", "", ""),
                    {.from_upstream = c.upstream, .nofeed = c.nofeed}),
              1);
    std::string s = stored("misc.test", 3);
    EXPECT_EQ(s.substr(s.find("\r\n\r\n") + 4), c.body);
    EXPECT_EQ(fake.fed.size(), c.fed);
    EXPECT_EQ(fake.mailed.size(), c.fed);
  }
  // No mail gateway for an article that came from it.
  setup("");
  ASSERT_EQ(offer(article("<gw@x>", "misc.test", "X-Gateway-From: list@example.org\r\n")), 1);
  EXPECT_EQ(fake.fed.size(), 1u);
  EXPECT_TRUE(fake.mailed.empty());
}

TEST_F(ItemStore, MeContinuePassesARefusedArticleOnWithoutNumberingOrStoringIt) {
  setup("ME_CONTINUE true\n");
  fake.me_accepts = 0;
  fake.me_reason = "Distribution Rule";
  EXPECT_EQ(offer(article("<transit@x>", "misc.test,alt.test")), 1);
  EXPECT_EQ(rec("misc.test")->high, 2);
  EXPECT_EQ(rec("alt.test")->high, 10);
  EXPECT_EQ(stored("misc.test", 3), "");
  EXPECT_EQ(overview("misc.test"), "");
  EXPECT_TRUE(remembered("<transit@x>"));
  // Fed on with our Path and no location; no Xref names numbers never given.
  ASSERT_EQ(fake.fed.size(), 1u);
  EXPECT_EQ(fake.fed[0], "<transit@x> misc.test,alt.test @none");
  EXPECT_NE(stored_text().find("Path: " + std::string(path_host()) + "!peer.example.net"), std::string::npos);
  EXPECT_EQ(stored_text().find("Xref:"), std::string::npos);
  // A refusal by the spam filter is not passed on.
  setup("ME_CONTINUE true\n");
  fake.me_accepts = 0;
  fake.spam = 1;
  EXPECT_EQ(offer(article("<spam@x>", "misc.test")), 0);
  EXPECT_TRUE(fake.fed.empty());
}

TEST_F(ItemStore, OverviewRecordsComeFromTheHeadAlone) {
  // No Subject header, and body lines that look like headers.
  std::string text = "Path: a\r\nFrom: me@example.org\r\nNewsgroups: misc.test\r\nMessage-ID: <nosub@x>\r\n"
                     "Date: " + date + "\r\n\r\nSubject: not a header\r\nFrom: nor this\r\n";
  ASSERT_EQ(offer(text), 1);
  std::string line = overview("misc.test");
  EXPECT_EQ(line.substr(0, 22), "3\t\tme@example.org\t" + date.substr(0, 4)) << line;
  EXPECT_EQ(line.find("not a header"), std::string::npos);
  EXPECT_EQ(line.find("nor this"), std::string::npos);
  // Bytes: the stored article's own length; Lines: with no Lines header,
  // the body's two lines.
  size_t bytes_at = line.find("\t<nosub@x>\t\t") + 12;
  size_t bytes_end = line.find('\t', bytes_at);
  EXPECT_EQ(line.substr(bytes_at, bytes_end - bytes_at), std::to_string(stored_text().size()));
  EXPECT_EQ(line.substr(bytes_end + 1, line.find('\t', bytes_end + 1) - bytes_end - 1), "2");
  // XOVER_ONDEMAND builds nothing here.
  setup("XOVER_ONDEMAND true\n");
  ASSERT_EQ(offer(article("<od@x>", "misc.test")), 1);
  EXPECT_EQ(overview("misc.test"), "");
}

// The overview's Lines: the article's own count when it gives one, else the
// body's lines, as the reader of the article counted them or counted here,
// once, for every group of a cross-post.
TEST_F(ItemStore, OverviewLinesCountTheBodyWhenTheHeaderGivesNone) {
  const std::string body = "one\r\ntwo\r\n\r\nfour\r\n..five\r\n";
  struct Case {
    std::string extra;  // header lines
    int counted;        // the origin's body_lines
    const char* lines;
  } cases[] = {
      {"Lines: 40\r\n", -1, "40"},
      {"", -1, "5"},
      {"Lines: many\r\n", -1, "5"},
      {"", 5, "5"},
      {"", 9, "9"},  // what the reader counted is taken as it is
  };
  int n = 0;
  for (const Case& c : cases) {
    setup("");
    std::string id = "<lines" + std::to_string(n++) + "@x>";
    SCOPED_TRACE(id);
    ASSERT_EQ(offer(article(id, "misc.test,alt.test", c.extra, body), {.body_lines = c.counted}), 1)
        << msg_reason();
    // While the write-behind holds the record, a reader gets that record.
    string_object* held = item_xover(group_find("alt.test"), rec("alt.test")->high);
    ASSERT_NE(held, nullptr);
    EXPECT_NE(std::string(str_view(held)).find("\t" + std::string(c.lines) + "\tXref: "), std::string::npos)
        << str_view(held);
    for (const char* group : {"misc.test", "alt.test"}) {
      std::string line = overview(group);
      size_t at = line.find("\t" + id + "\t\t");
      ASSERT_NE(at, std::string::npos) << line;
      std::vector<std::string> f;
      for (size_t from = at + 1, tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        f.push_back(line.substr(from, tab - from));
      ASSERT_GE(f.size(), 4u) << line;
      EXPECT_EQ(f[3], c.lines) << line;  // id, References, Bytes, Lines
    }
  }
}

TEST_F(ItemStore, CrossPostsStopAtTheirLimits) {
  std::string groups, names;
  for (int i = 0; i < 600; i++) {
    std::string name = "g" + std::to_string(i);
    groups += name + " 2 3 y c 0 10 0 0 0 0 " + std::to_string(i + 1) + " 0 0\n";
    names += (i ? "," : "") + name;
  }
  setup("", groups);
  ASSERT_EQ(offer(article("<wide@x>", names)), 1);
  EXPECT_TRUE(logged("Too many tokens in this header line"));
  EXPECT_EQ(count_log("Item cross posted to too many groups <wide@x> "), 492 - 480);
  std::string hist = hist_groups("<wide@x>");
  EXPECT_EQ(std::count(hist.begin(), hist.end(), ' '), 480);
  EXPECT_EQ(hist.substr(hist.size() - 7), "g479/3 ");
  EXPECT_EQ(rec("g479")->high, 3);
  EXPECT_EQ(rec("g480")->high, 2) << "a group left out gets no number";
  EXPECT_EQ(rec("g500")->high, 2);
  EXPECT_EQ(std::string(post_stats()).substr(0, 18), "Posts 1, Cross 480");
}

TEST_F(ItemStore, LongGroupNamesStopTheCrossPostWhileTheHistoryLineIsReadable) {
  std::string groups, names;
  for (int i = 0; i < 100; i++) {
    std::string name = std::string(90, char('a' + i % 26)) + "." + std::to_string(i);
    groups += name + " 2 3 y c 0 10 0 0 0 0 " + std::to_string(i + 1) + " 0 0\n";
    names += (i ? "," : "") + name;
  }
  setup("", groups);
  ASSERT_EQ(offer(article("<wide@x>", names)), 1);
  // The history finds the id again: its line is not too long to read.
  std::string hist = hist_groups("<wide@x>");
  ASSERT_NE(hist, "?");
  EXPECT_LE(hist_line("<wide@x>").size(), size_t(HIST_LINE_LONG));
  int kept = int(std::count(hist.begin(), hist.end(), ' '));
  EXPECT_GT(kept, 70);
  EXPECT_EQ(count_log("Item cross posted to too many groups <wide@x> "), 100 - kept);
  EXPECT_NE(stored_text().find("." + std::to_string(kept - 1) + ":3\r\n"), std::string::npos);
  EXPECT_EQ(offer(article("<wide@x>", names)), 0);
  EXPECT_EQ(item_was_duplicate(), 1);
}

TEST_F(ItemStore, ReplicationKeepsTheNumbersOfTheArticlesOwnXref) {
  const item_origin replic{.replic = true};
  ASSERT_EQ(offer(article("<rep@x>", "misc.test,alt.test", "Xref: upstream misc.test:77 alt.test:5\r\n"),
                  replic),
            1);
  EXPECT_EQ(hist_groups("<rep@x>"), "misc.test/77 alt.test/5 ");
  EXPECT_EQ(stored("misc.test", 77), stored_text());
  // A group missing from the list is left out.
  ASSERT_EQ(offer(article("<rep2@x>", "misc.test,comp.test", "Xref: upstream misc.test:78\r\n"), replic),
            1);
  EXPECT_EQ(hist_groups("<rep2@x>"), "misc.test/78 ");
  EXPECT_TRUE(logged("Cross post problem, with replicate {comp.test}"));
  // The numbering was the articles' own: the next one is counted on.
  EXPECT_FALSE(replic_numbering());
  ASSERT_EQ(offer(article("<counted@x>", "misc.test", "Xref: upstream misc.test:90\r\n")), 1);
  EXPECT_EQ(hist_groups("<counted@x>"), "misc.test/79 ");
}

TEST_F(ItemStore, UncachedAndHeaderOnlyGroupsAreLeftOutUnlessAllowed) {
  struct Case {
    std::string settings;
    bool uucp, upstream;
    std::string filed;
  };
  const Case cases[] = {
      {"", 0, 0, "misc.test/3 uncached.test/3 "},
      {"CACHEDONLY true\n", 0, 0, "misc.test/3 "},
      {"CACHEDONLY true\nUUCP_UNCACHED true\n", 1, 0, "misc.test/3 uncached.test/3 "},
      {"CACHEDONLY true\nUUCP_UNCACHED true\n", 0, 0, "misc.test/3 "},
      {"HEADER_GROUPS uncached.*\n", 0, 0, "misc.test/3 "},
  };
  for (const Case& c : cases) {
    setup(c.settings);
    ASSERT_EQ(offer(article("<cache@x>", "misc.test,uncached.test"),
                    {.uucp = c.uucp, .from_upstream = c.upstream}),
              1)
        << c.settings;
    EXPECT_EQ(hist_groups("<cache@x>"), c.filed) << c.settings;
  }
  EXPECT_TRUE(logged("Skipping cross post to header cached groups from ihave feed uncached.test"));
}

TEST_F(ItemStore, NoCemAndInpathsSeeEveryArticle) {
  setup("NOCEM true\nINPATHS true\n");
  ASSERT_EQ(offer(article("<n1@x>", "misc.test")), 1);
  ASSERT_EQ(offer(article("<n2@x>", "misc.test"), {.nocheck = true}), 1);
  EXPECT_EQ(fake.nocem_calls, 1);
  EXPECT_TRUE(logged("nocem: NoCem process message now"));
  item_store_reset();  // closes inpaths.new
  std::string me = path_host();
  EXPECT_EQ(read_file(work("inpaths.new")),
            "Path: " + me + "!peer.example.net!poster\nPath: " + me + "!peer.example.net!poster\n");
}

TEST_F(ItemStore, AnArticleStoredFromInsideAnotherLeavesTheOuterOneWhole) {
  fake.control_answer = 1;
  fake.nested = article("<inner@x>", "alt.test");
  ASSERT_EQ(offer(article("<outer@x>", "misc.test", "Control: newgroup foo.bar\r\n")), 1);
  EXPECT_EQ(fake.nested_result, 1);
  EXPECT_EQ(hist_groups("<inner@x>"), "alt.test/11 ");
  EXPECT_EQ(hist_groups("<outer@x>"), "control/3 ");
  EXPECT_NE(stored("control", 3).find("Message-ID: <outer@x>\r\n"), std::string::npos);
  EXPECT_TRUE(logged(":in: ok: Item stored on local system: peer.example.net: alt.test: <inner@x>"));
  EXPECT_TRUE(logged(":in: ok: Item stored on local system: peer.example.net: control: <outer@x>"));
  ASSERT_EQ(fake.fed.size(), 2u);
  EXPECT_EQ(fake.fed[1].substr(0, 21), "<outer@x> misc.test @");
}

// ---- Origins -----------------------------------------------------------------------------

// An origin describes its own article only: what one road was let off
// (feeds, the age test, the offers' id test, its numbering) is asked again
// of the next article, which comes by another road.
TEST_F(ItemStore, AnOriginLastsForItsArticleOnly) {
  const std::string recent = date;
  date = date_text_at(-36 * 86400);  // older than the default limit
  ASSERT_EQ(offer(article("<readded>", "misc.test"), {.nofeed = true, .noage = true}), 1);
  EXPECT_TRUE(fake.fed.empty());
  EXPECT_EQ(offer(article("<old@x>", "misc.test")), 0);
  EXPECT_EQ(std::string(msg_reason()), "Message is too old");
  date = recent;
  EXPECT_EQ(offer(article("<loose>", "misc.test")), 0);
  EXPECT_EQ(std::string(msg_reason()), "Faulty message ID format");
  ASSERT_EQ(offer(article("<fed@x>", "misc.test")), 1);
  ASSERT_EQ(fake.fed.size(), 1u);
  EXPECT_EQ(fake.fed[0].substr(0, 8), "<fed@x> ");

  // Header-only groups number from the list for their own article: once
  // the setting is gone, articles are counted on again.
  setup("HEADER_GROUPS uncached.*\n");
  ASSERT_EQ(offer(article("<hg@x>", "misc.test")), 1);
  EXPECT_FALSE(replic_numbering());
  test_config(dir, "LOG_REJ true\n");
  ASSERT_EQ(offer(article("<after@x>", "misc.test")), 1) << msg_reason();
  EXPECT_EQ(hist_groups("<after@x>"), "misc.test/4 ");
}

// The one-argument store takes the standing origin: a setter changes the
// next stores until it is cleared (the body's line count the next one's
// only), and a null name leaves the upstream switch as it is.
TEST_F(ItemStore, TheStandingOriginServesTheOneArgumentStore) {
  auto offer_standing = [&](const std::string& text) {
    str_set_bytes(item, text.data(), long(text.size()));
    return item_store(item);
  };
  item_set_nofeed(1);
  ASSERT_EQ(offer_standing(article("<s1@x>", "misc.test")), 1);
  ASSERT_EQ(offer_standing(article("<s2@x>", "misc.test")), 1);
  EXPECT_TRUE(fake.fed.empty());
  item_set_nofeed(0);
  ASSERT_EQ(offer_standing(article("<s3@x>", "misc.test")), 1);
  ASSERT_EQ(fake.fed.size(), 1u);
  item_set_channel(3);
  fake.spam_hosts.clear();
  ASSERT_EQ(offer_standing(article("<s4@x>", "misc.test")), 1);
  EXPECT_EQ(fake.spam_hosts.front(), "peer.example.net");
  item_set_channel(-1);

  setup("REJECT_EMPTY true\n");
  item_set_from_upstream(1, "misc.test");
  item_set_from_upstream(0, nullptr);
  EXPECT_EQ(offer_standing(article("<e1@x>", "misc.test", "", "")), 1);
  item_set_from_upstream(0, "misc.test");
  EXPECT_EQ(offer_standing(article("<e2@x>", "misc.test", "", "")), 0);
  EXPECT_EQ(std::string(msg_reason()), "Item body is empty");

  setup("");
  item_set_body_lines(7);
  ASSERT_EQ(offer_standing(article("<first@x>", "misc.test", "", "one\r\ntwo\r\n")), 1);
  ASSERT_EQ(offer_standing(article("<second@x>", "misc.test", "", "only\r\n")), 1);
  std::string file = overview("misc.test");
  for (auto [id, lines] : {std::pair{"<first@x>", "7"}, std::pair{"<second@x>", "1"}}) {
    size_t at = file.find(std::string("\t") + id + "\t\t");
    ASSERT_NE(at, std::string::npos) << file;
    std::string line = file.substr(at, file.find('\n', at) - at);
    EXPECT_NE(line.find(std::string("\t") + lines + "\tXref: "), std::string::npos) << line;
  }
}

// ---- Durability ------------------------------------------------------------------------------

TEST_F(ItemStore, ArticlesReportedStoredSurviveAKillAtOnce) {
  const int articles = 300;
  auto id_of = [](int k) { return "<kill" + std::to_string(k) + "@x>"; };
  // The child stores the articles and is killed right after the last one
  // was reported stored: nothing is flushed or closed.
  int code = child_exit_code([&] {
    for (int k = 0; k < articles; k++) {
      const char* groups = k % 3 == 0 ? "misc.test,alt.test" : "misc.test";
      if (offer(article(id_of(k), groups)) != 1) return 1;
    }
    raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  ASSERT_TRUE(file_present(work("dbi.chk"))) << "the stop was unclean";

  restart();
  // The kill left history lines unwritten; the start put them right.
  EXPECT_TRUE(logged("A crash lost the history lines of "));
  int alt = group_find("alt.test");
  for (int k = 0; k < articles; k++) {
    std::string id = id_of(k);
    SCOPED_TRACE(id);
    // By message-id ...
    int g = -1, n = 0;
    ASSERT_EQ(hist_find(id.c_str(), &g, &n), 1);
    EXPECT_EQ(g, group_find("misc.test"));
    EXPECT_EQ(n, 3 + k);
    // ... and by group and number, in every group it was filed in.
    string_object* head = db_get_head(g, n);
    ASSERT_NE(head, nullptr);
    EXPECT_NE(std::string(str_view(head)).find("Message-ID: " + id + "\r\n"), std::string::npos);
    if (k % 3 == 0) {
      head = db_get_head(alt, 11 + k / 3);
      ASSERT_NE(head, nullptr);
      EXPECT_NE(std::string(str_view(head)).find("Message-ID: " + id + "\r\n"), std::string::npos);
    }
  }
  // Offered again after the restart, each is a duplicate.
  EXPECT_EQ(offer(article(id_of(articles - 1), "misc.test")), 0);
  EXPECT_EQ(item_was_duplicate(), 1);
  // A new article takes the next number, not one of theirs.
  EXPECT_EQ(offer(article("<after@x>", "misc.test")), 1);
  EXPECT_EQ(hist_groups("<after@x>"), "misc.test/" + std::to_string(3 + articles) + " ");
}

TEST_F(ItemStore, ALostHistoryIsRebuiltFromTheStore) {
  struct Case {
    const char* id;
    const char* groups;
  } cases[] = {{"<one@x>", "misc.test"}, {"<both@x>", "misc.test,alt.test"}, {"<alt@x>", "alt.test"}};
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    ASSERT_EQ(offer(article(c.id, c.groups)), 1);
    lines.push_back(hist_groups(c.id));
  }
  hist_flush();
  hist_close();
  db_close_all();
  // The history is lost; its index stays behind, stale. And the cross-post
  // was deleted in its first group (index record 1): its record in
  // alt.test still leads to it.
  dir.write("t_HISTORY/history.dat", "");
  std::string idx = read_file(work("dbi.idx"));
  ASSERT_EQ(idx.size(), 80u);
  idx.replace(FREC_SIZE + 12, 4, std::string(4, '\0'));
  dir.write("t_WORKAREA/dbi.idx", idx);
  restart();
  EXPECT_EQ(db_start_live_records(), 3);
  ASSERT_EQ(hist_store_check(db_start_live_records()), 1);
  EXPECT_TRUE(logged("history.dat is empty but the index holds 3 live records"));
  EXPECT_TRUE(logged("History rebuilt from the store: 3 ids from 3 records, 0 records unreadable"));
  for (size_t k = 0; k < std::size(cases); k++) {
    SCOPED_TRACE(cases[k].id);
    EXPECT_EQ(hist_groups(cases[k].id), lines[k]);
    int g = -1, n = 0;
    ASSERT_EQ(hist_find(cases[k].id, &g, &n), 1);
    if (k == 1) continue;  // deleted where its line names it first
    string_object* head = db_get_head(g, n);
    ASSERT_NE(head, nullptr);
    EXPECT_NE(std::string(str_view(head)).find(std::string("Message-ID: ") + cases[k].id), std::string::npos);
  }
  // Offered again, each is a duplicate; the rebuilt lines are on disk.
  EXPECT_EQ(offer(article("<both@x>", "misc.test")), 0);
  EXPECT_EQ(item_was_duplicate(), 1);
  std::string text = history();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  // A history that has lines is left alone.
  fake.log.clear();
  EXPECT_EQ(hist_store_check(db_start_live_records()), 1);
  EXPECT_FALSE(logged("Rebuilding"));
}


// The start after a kill gives held history lines back only to live
// records: a cancel must not let a held line go with its article, or the
// cancelled article would be taken again when offered after the restart.
TEST_F(ItemStore, ACancelledArticleIsStillRefusedAfterAKill) {
  int code = child_exit_code([&] {
    // More than the history holds back, so that its file is not empty.
    for (int k = 0; k < 70; k++)
      if (offer(article("<before" + std::to_string(k) + "@x>", "misc.test")) != 1) return 1;
    if (offer(article("<victim@x>", "misc.test")) != 1) return 1;
    int g = -1, n = 0;
    if (hist_find("<victim@x>", &g, &n) != 1 || db_cancel_item(g, n) != 1) return 1;
    raise(SIGKILL);
    return 2;
  });
  ASSERT_EQ(code, 128 + SIGKILL);
  restart();
  EXPECT_EQ(offer(article("<victim@x>", "misc.test")), 0);
  EXPECT_EQ(item_was_duplicate(), 1);
  EXPECT_NE(hist_exists("<before69@x>"), nullptr);
}

}  // namespace
