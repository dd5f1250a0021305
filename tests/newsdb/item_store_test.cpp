// Article acceptance: real article texts through item_store, checked in the
// store, the history, the overview files, the verdict log and torva.rej.
#include "newsdb/item_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/msgid.h"
#include "lib/str.h"
#include "newsdb/group.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/replic.h"
#include "newsdb/xover_cache.h"
#include "newsdb/xover_file.h"
#include "newsdb/xover_rec.h"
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
  std::string spam_host;
  std::vector<int> spam_flags;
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
void tomail_match(const char* subject, const char* xref, const int*, int, const char*, long) {
  fake.mailed.push_back(std::string(subject) + "|" + xref);
}
int control_message(const char* text, string_object*) {
  fake.controls.push_back(text);
  return fake.control_answer;
}
void cancel_by_id(const char* id) { fake.cancels.push_back(id); }
int nocem_process(string_object*, char**, int) { return ++fake.nocem_calls; }
int chan_can_post_group(int, const char* group) { return !fake.no_post.count(group); }
const char* chan_ipname(int) { return "peer.example.net"; }
void spam_set_host(const char* host) { fake.spam_host = host; }
void spam_flag_set(int on) { fake.spam_flags.push_back(on); }

namespace {

constexpr const char* GROUPS =
    "misc.test 2 3 y c\n"
    "alt.test 10 11 y c\n"
    "comp.test 0 1 y c\n"
    "mod.test 2 3 m c\n"
    "gone.test 2 3 d c\n"
    "control 0 1 y c\n"
    "control.cancel 0 1 y c\n";

class ItemStore : public ::testing::Test {
 protected:
  temp_dir dir;
  string_object* item = str_new();
  std::string date = date_text_at(-3600);  // of the articles made by article()

  void SetUp() override { setup(""); }
  void TearDown() override {
    hist_flush();
    hist_close();
    xover_cache_reset();
    xover_file_reset();
    item_store_reset();
    rej_close();
    replic_set("");
    str_free(item);
  }

  // Starts over with these settings and groups.
  void setup(const std::string& settings, const std::string& groups = GROUPS) {
    fake = fake_services{};
    date = date_text_at(-3600);
    item_store_reset();
    rej_close();
    hist_flush();
    hist_close();
    for (const char* sub : {"t_WORKAREA", "t_SPOOL", "t_HISTORY"})
      std::filesystem::remove_all(dir.file(sub));
    test_config(dir, "LOG_REJ true\n" + settings);
    log_level_set_value(L_DEBUG);
    log_debug_classes_set("item:,itemxx:,part:,nocem:,debug:");
    dir.write("t_WORKAREA/active.dat", "TORVA V4.0\n" + groups);
    group_table_reset();
    replic_set("");
    ASSERT_GT(group_count(), 0);
    ASSERT_EQ(hist_load(), 1);
    xover_cache_reset();
    xover_file_reset();
    xover_fields_init();
    xover_write_cache_init();
    msg_set_peer("peer.example.net");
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

  int offer(const std::string& text) {
    str_set_bytes(item, text.data(), long(text.size()));
    return item_store(item);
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

TEST_F(ItemStore, TheAgeTestLooksBothWaysUnlessSwitchedOff) {
  const std::string future = date_text_at(4 * 86400 + 600);
  const std::string old = date_text_at(-36 * 86400);
  struct Case {
    std::string settings;
    std::string date;
    int nocheck, noage;
    bool refused;
  };
  const Case cases[] = {
      {"", date_text_at(-34 * 86400), 0, 0, false},
      {"", old, 0, 0, true},
      {"TOO_OLD 40\n", old, 0, 0, false},
      {"", future, 0, 0, true},
      {"FUTURE_OK true\n", future, 0, 0, false},
      {"", old, 1, 0, false},
      {"", old, 0, 1, false},
      {"", "not a date at all", 0, 0, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    setup(c.settings);
    item_set_nocheck(c.nocheck);
    item_set_noage(c.noage);
    date = c.date;
    std::string id = "<age" + std::to_string(n++) + "@x>";
    SCOPED_TRACE(id + " " + c.date);
    int result = offer(article(id, "misc.test"));
    if (c.refused) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(std::string(msg_reason()), "Message is too old");
      EXPECT_TRUE(logged("item: Invalid date or too old={" + c.date + "} " + id));
    } else {
      EXPECT_NE(std::string(msg_reason()), "Message is too old");
    }
  }
}

TEST_F(ItemStore, APeerAndTheUucpFeedPostOnlyWhereAllowed) {
  struct Case {
    std::string settings;
    int channel, uucp;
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
    item_set_channel(c.channel);
    item_set_uucp(c.uucp);
    std::string id = "<acc" + std::to_string(n++) + "@x>";
    SCOPED_TRACE(id);
    int result = offer(article(id, "misc.test,alt.test"));
    EXPECT_EQ(fake.spam_host, c.channel < 0 ? "local" : "peer.example.net");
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
    int upstream;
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
    item_set_from_upstream(c.upstream, "");
    str_set_bytes(item, c.text.data(), long(c.text.size()));
    EXPECT_EQ(item_body_ok(item), c.ok) << c.text;
    EXPECT_EQ(stored_text(), c.after);
  }
  EXPECT_EQ(item_body_ok(nullptr), 0);
  // A null name leaves the upstream switch as it is.
  item_set_from_upstream(1, "misc.test");
  item_set_from_upstream(0, nullptr);
  str_set(item, "A: b\r\n\r\n");
  EXPECT_EQ(item_body_ok(item), 1);
  EXPECT_EQ(stored_text(), "A: b\r\n\r\n");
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

}  // namespace
