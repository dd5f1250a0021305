// Mail to news by POP3 (see getmail.h).
#include "feeds/getmail.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feeds/feed_queue.h"
#include "feeds/feed_test.h"
#include "feeds/tomail.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/msgid.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "newsdb/group_access.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"

namespace {

// Runs a POP3 client that fetches mail and stores it as news articles, one mailbox rule after
// another. getmail_round picks the first rule and getmail_start opens its channel; from then on
// each received line passes through getmail_read to getmail_reply, a state machine over the shared
// link record lk. Message lines go on to getmail_store, which rewrites the header, gathers the
// article and has message_end post it. A mail is deleted from the mailbox only once message_end
// allows it. Links end in getmail_close, which clears lk and moves to the next rule.
constexpr long LINK_IDLE = 300;
// Domain of the ids the gateway makes.
constexpr const char* ID_DOMAIN = "getmail.gateway";

// One message being turned into an article.
struct message {
  bool first = true;          // next line starts a message
  bool in_header = true;
  // Set while the last header line was discarded, so that its folded lines go with it.
  bool drop_continuation = false;
  bool collect_refs = false;
  // Stays set after collect_refs is cleared by the next header: header_end needs to know that a
  // References line came at all.
  bool refs_seen = false;
  bool drop = false;          // not posted (control, gateway loop)
  bool too_big = false;       // passed ITEM_MAX: not posted
  bool from_seen = false;
  std::string id, in_reply_to, references, subject, from, header_value;
  std::vector<std::string> seen;  // lower-cased header names
};

struct link_rec {
  int chan = -1;
  // 0 no link, 1 waiting for the greeting, 2 for the USER answer, 3 for PASS, 4 for RETR, 8
  // reading message text, 7 waiting for the DELE answer, 9 for QUIT.
  int state = 0;
  time_t last = 0;
  // POP3 message number, counted from 1 on each link.
  int number = 0;
  bool keep = false;  // the last message could not be saved: leave it
  // Made by the first message_start, then emptied and used again for later mails.
  string_object* article = nullptr;
  message msg;
};

std::vector<getmail_rule> rules;  // last line of the file first
int current = -1;                 // rule of the running round, -1 none
link_rec lk;
time_t conf_mtime = -1;
long rounds = 0, stored = 0, refused = 0;
long made_ids = 0;
// True only while getmail_close shuts the channel, so that getmail_read ignores the close it is
// told of and does not close a second time.
bool closing = false;

time_t clock_now() { return nntp_clock(); }

const getmail_rule* rule() {
  // Null between rounds. The pointer goes into the rules vector, so it must not be held across
  // getmail_rule_add or getmail_reload.
  return current >= 0 && current < static_cast<int>(rules.size()) ? &rules[current] : nullptr;
}

bool starts_ci(const char* line, const char* name) {
  return lib_strncasecmp(line, name, static_cast<long>(std::strlen(name))) == 0;
}

// An id the gateway makes for a mail whose own the history would refuse.
std::string made_id() {
  char id[120];
  std::snprintf(id, sizeof id, "<%ld.%ld@%s>", long(clock_now()), ++made_ids, ID_DOMAIN);
  return id;
}

// The mail's Message-ID value as an id: brackets and a domain when missing.
std::string id_of(const char* value) {
  std::string id = std::string(value).substr(0, 200);
  imsg("getmail: Incoming MID (%s)\n", id.c_str());
  if (id.find('<') == std::string::npos || id.find('@') == std::string::npos) {
    char copy[201];
    strncpy0(copy, id.c_str(), 200);
    char* v[10];
    int n = lib_tokenize(copy, v, " <>\r\n\t\"", 10);
    char buf[500];
    std::snprintf(buf, sizeof buf, "<%.200s>", n > 0 ? v[0] : "");
    if (!std::strchr(buf, '@'))
      std::snprintf(buf, sizeof buf, "<%.200s@%s>", n > 0 ? v[0] : "", ID_DOMAIN);
    id = buf;
  }
  return id;
}

// The group a header rule names: one plain group that exists, else "".
std::string header_group(const getmail_rule& r, const std::string& value) {
  std::string local = value.substr(0, value.find('@'));
  char name[402];
  std::snprintf(name, sizeof name, "%.200s%.200s", r.prepend.c_str(), local.c_str());
  // Runs on the joined name, so the rule's prefix is converted as well as the local part.
  if (r.todot) dashes_to_dots(name);
  if (!*name || std::strpbrk(name, " \t,*?[]!<>\"") || group_find(name) < 0) return "";
  return name;
}

void message_start() {
  lk.msg = message{};
  // A fresh message has first set; without this line the next line would start the mail over
  // again.
  lk.msg.first = false;
  if (!lk.article) lk.article = str_new();
  str_reset(lk.article);
}

void append(const char* line) {
  if (lk.msg.too_big) return;
  // The 2 is for the line end added below. Once a line does not fit, the rest of the mail is
  // ignored, but its lines are still read up to the closing dot so that the link stays in step.
  if (str_len(lk.article) + static_cast<long>(std::strlen(line)) + 2 > config_item_max()) {
    lk.msg.too_big = true;
    return;
  }
  str_append(lk.article, line);
  str_append(lk.article, "\r\n");
}

// The gateway lines that close the mail's header.
void header_end() {
  message& m = lk.msg;
  const getmail_rule& r = *rule();
  m.in_header = false;
  // An id the acceptance would refuse gets a made one: the mail still goes in.
  const char* fault = nullptr;
  // header_line holds the mail's own Message-ID line back, so the one written below is the only
  // one in the article.
  if (m.id.empty() || msgid_check(m.id.c_str(), &fault)) m.id = made_id();
  str_printf(lk.article, "Message-ID: %s\r\n", m.id.c_str());
  if (!m.from_seen) str_printf(lk.article, "From: %.80s\r\n", getmail_from());
  // A header setting wins over a group setting when a rule has both.
  if (r.header.empty()) {
    str_printf(lk.article, "Newsgroups: %s\r\n", r.group.c_str());
  } else if (!m.header_value.empty()) {
    std::string g = header_group(r, m.header_value);
    if (g.empty()) {
      // No Newsgroups line is written in this case, nor when the header is absent; the article
      // still goes on to item_store.
      emsg("getmail: Header (%s) names no single known group (%.200s)\n", r.header.c_str(),
           m.header_value.c_str());
    } else {
      str_printf(lk.article, "Newsgroups: %s\r\n", g.c_str());
      imsg("getmail: Posting to newsgroup: %s\n", g.c_str());
    }
  } else {
    emsg("No header (%s) found\n", r.header.c_str());
  }
  str_printf(lk.article, "Subject: %s\r\n", m.subject.empty() ? "(No Subject)" : m.subject.c_str());
  str_printf(lk.article, "X-Gateway-Administrator: %s\r\n", config_str(cfg::MANAGER));
  // Marks the article as having passed a gateway. header_line drops a mail that already carries
  // this line, which stops a loop between mail and news.
  str_printf(lk.article, "X-Gateway-From: %.90s\r\n", getmail_from());
  if (m.refs_seen) {
    if (!m.in_reply_to.empty() && m.references.size() + m.in_reply_to.size() < 500 &&
        m.references.find(m.in_reply_to) == std::string::npos)
      m.references += " " + m.in_reply_to;
    // Cuts at the first blank from position 400 on, so the id that crosses the mark stays whole:
    // with an id at 380 to 429 and a blank at 430, the list becomes 430 long. Without such a blank
    // only the 500 limit of the print applies.
    if (m.references.size() > 400) {
      size_t blank = m.references.find(' ', 400);
      if (blank != std::string::npos) m.references.resize(blank);
    }
    str_printf(lk.article, "References: %.500s\r\n", m.references.c_str());
  } else if (!m.in_reply_to.empty()) {
    str_printf(lk.article, "References: %.400s\r\n", m.in_reply_to.c_str());
  }
  str_append(lk.article, "\r\n");
}

// Header names dropped with their continuation lines.
constexpr const char* dropped_headers[] = {
    "Newsgroups:", "Posting-Version:", "Relay-Version:", "Posted:", "Received:",
    "Date-Received:", "To:", "Cc:", "From ",
    // A mail sender cannot approve for a moderated group.
    "Approved:"};

// Sorts one unfolded header line: remembered for header_end, discarded, or appended at once. The
// order of the tests matters, as several of them return early.
void header_line(const char* line) {
  message& m = lk.msg;
  const getmail_rule& r = *rule();
  m.drop_continuation = m.collect_refs = false;
  // Comes before the drop list, so a rule can pick its group from a line such as To: that is
  // itself discarded. The stored name ends in a colon, and the extra 1 skips the blank: for "to:"
  // the value starts at offset 4. The minimum covers a line with nothing after the colon.
  if (!r.header.empty() && starts_ci(line, r.header.c_str()))
    m.header_value = std::string(line + std::min(std::strlen(line), r.header.size() + 1)).substr(0, 200);
  if (starts_ci(line, "Subject:")) {
    m.subject = std::string(line + 8).substr(0, 200);
    return;
  }
  if (starts_ci(line, "From:")) {
    m.from = std::string(line + 5).substr(0, 200);
    // No return here: the line goes on through the duplicate check and into the article.
    m.from_seen = true;
  }
  if (starts_ci(line, "Control:")) {
    emsg("getmail: Rejecting control message from email\n");
    m.drop = true;
  }
  for (const char* name : dropped_headers)
    if (starts_ci(line, name)) {
      m.drop_continuation = true;
      return;
    }
  const char* colon = std::strchr(line, ':');
  if (colon) {
    std::string name(line, std::min<size_t>(colon - line, 200));
    for (char& c : name) c = static_cast<char>(lib_tolower(static_cast<unsigned char>(c)));
    // A mail with 200 different names already noted gets no more: any further name counts as a
    // duplicate, which bounds the list and the search through it.
    bool dup = m.seen.size() >= 200;
    for (const std::string& s : m.seen) dup = dup || s == name;
    if (dup) {
      emsg("Dropping duplicate header (%s)\n", name.c_str());
      m.drop_continuation = true;
      return;
    }
    m.seen.push_back(name);
  }
  if (starts_ci(line, "Message-ID:")) {
    if (std::strlen(line) > 12) m.id = id_of(line + 12);
    return;
  }
  // Remembered as a source for References, while the line itself also goes on into the article.
  if (starts_ci(line, "In-Reply-To:")) m.in_reply_to = std::string(line + std::min<size_t>(13, std::strlen(line))).substr(0, 599);
  if (starts_ci(line, "References:")) {
    // Held back from the article, as folded lines may still follow and header_end may add the
    // In-Reply-To id.
    m.references = std::string(line + std::min<size_t>(12, std::strlen(line))).substr(0, 599);
    m.collect_refs = m.refs_seen = true;
    return;
  }
  if (starts_ci(line, "X-Gateway-From:")) {
    m.drop = true;
    return;
  }
  append(line);
}

// The message is complete: post it; false when it must stay in the mailbox.
bool message_end() {
  message& m = lk.msg;
  const getmail_rule& r = *rule();
  bool keep = false;
  // A true result lets the caller delete the mail, so dropped and oversized mails leave the
  // mailbox too; otherwise each round would fetch them again.
  if (m.drop) {
    emsg("getmail: Dropping message %s@%s %.180s, %.180s\n", r.user.c_str(), r.host.c_str(),
         m.id.c_str(), m.subject.c_str());
  } else if (m.too_big) {
    emsg("getmail: Message over ITEM_MAX dropped %s@%s %.180s, %.180s\n", r.user.c_str(),
         r.host.c_str(), m.id.c_str(), m.subject.c_str());
    refused++;
  } else if (!disk_space_check()) {
    // As every receiving path: nothing is taken while the disks are short.
    emsg("getmail: Not enough space, message left in the mailbox %s@%s %.180s\n", r.user.c_str(),
         r.host.c_str(), m.id.c_str());
    keep = true;
  } else {
    // The local flag must enclose just this store, and is taken back whatever item_store returns.
    feed_set_local(1);
    str_save_file(lk.article, work_path("getmail.dat"));
    int ok = item_store(lk.article);
    feed_set_local(0);
    if (ok) {
      stored++;
    } else {
      emsg("getmail: Local store failed, %s@%s %.180s, %.180s, %.180s\n", r.user.c_str(),
           r.host.c_str(), m.id.c_str(), m.subject.c_str(), msg_reason());
      // A failed save may succeed later, so the mail is kept. Any other refusal would only repeat
      // itself, so it is counted and the mail may be deleted.
      if (item_save_failed()) keep = true;
      else refused++;
    }
  }
  str_reset(lk.article);
  // Makes the next line given to getmail_store begin a new message.
  lk.msg.first = true;
  return !keep;
}

void send_retr() {
  lk.msg.id.clear();
  getmail_write("RETR %d\r\n", lk.number);
  lk.state = 4;
}

void send_quit() {
  getmail_write("QUIT\r\n");
  lk.state = 9;
}

}  // namespace

// ---- Rules -----------------------------------------------------------------------

int getmail_rule_count() { return static_cast<int>(rules.size()); }
int getmail_state() { return lk.state; }

void getmail_rule_add(const getmail_rule& r) {
  imsg("getmail: Get %s@%s --> %s\n", r.user.c_str(), r.host.c_str(),
       r.header.empty() ? r.group.c_str() : r.header.c_str());
  // Inserting in front shifts the index of the other rules, so rules must not be added while
  // current points at one.
  rules.insert(rules.begin(), r);
}

void getmail_rule_parse(const char* text) {
  char line[600];
  strncpy0(line, text, 598);
  line[std::strcspn(line, "\r\n")] = 0;
  char* w[110];
  int n = lib_split_args(line, w, 105);
  if (n == 0 || w[0][0] == '#') return;
  if (std::strcmp(w[0], "get") != 0) {
    emsg("First word on getmail.conf line must be 'get' \n");
    return;
  }
  getmail_rule r;
  struct keyword {
    const char* name;
    std::string* value;
  };
  const keyword keys[] = {{"pop", &r.host},     {"user", &r.user},      {"pass", &r.pass},
                          {"group", &r.group},  {"header", &r.header},  {"prepend", &r.prepend}};
  for (int i = 1; i < n; i++) {
    if (std::strcmp(w[i], "todot") == 0) {
      r.todot = true;
      continue;
    }
    const keyword* k = nullptr;
    for (const keyword& c : keys)
      if (std::strcmp(w[i], c.name) == 0) k = &c;
    if (!k) {
      emsg("Unknown setting in getmail.conf (%s)\n", w[i]);
      continue;
    }
    // A setting takes three words, and the middle one is not looked at: in "get pop =
    // mail.example" the name is word 1 and the value word 3. With the value missing the whole rule
    // is given up.
    if (i + 2 >= n) {
      emsg("Parameters missing in getmail.conf %s\n", w[i]);
      return;
    }
    *k->value = std::string(w[i + 2]).substr(0, 599);
    i += 2;
  }
  // Brings the name to the form header_line expects: "To" becomes "to:".
  if (!r.header.empty()) {
    for (char& c : r.header) c = static_cast<char>(lib_tolower(static_cast<unsigned char>(c)));
    if (r.header.back() != ':') r.header += ':';
  }
  if (r.host.empty()) emsg("You must define a pop host for each getmail.conf rule\n");
  else if (r.pass.empty()) emsg("You must define a password for each getmail.conf rule\n");
  else if (r.user.empty()) emsg("You must define a user for each getmail.conf rule\n");
  else if (r.group.empty() && r.header.empty())
    emsg("You must define a group for each getmail.conf rule\n");
  else getmail_rule_add(r);
}

void getmail_conf_read() {
  const char* path = config_path("getmail.conf");
  // Noted before the file is read, so a change made during the reading still shows as a new date.
  // It is noted for a missing file too, which keeps getmail_check from reloading again and again.
  conf_mtime = file_mtime_err(path);
  FILE* f = xfopen(path, "rb");
  if (!f) {
    imsg("No getmail.conf file, this is ok (%s)\n", path);
    return;
  }
  char line[600];
  while (std::fgets(line, sizeof line, f)) getmail_rule_parse(line);
  xfclose(f);
}

void getmail_reload() {
  current = -1;  // no round goes on past a reload
  getmail_close("reloading getmail.conf file");
  rules.clear();
}

void getmail_init() {
  if (is_reader()) return;
  getmail_reload();
  lk.chan = -1;
  lk.state = 0;
  getmail_conf_read();
}

// ---- Rounds and the link ------------------------------------------------------------

int getmail_round() {
  // Returns 0 when a round is still running or this is a reader, and 1 when a round was started or
  // there are no rules to run.
  if (current >= 0 || is_reader()) return 0;
  if (rules.empty()) return 1;
  current = 0;
  rounds++;
  getmail_start();
  return 1;
}

void getmail_start() {
  const getmail_rule* r = rule();
  if (!r) return;
  imsg("getmail_start %s@%s\n", r->user.c_str(), r->host.c_str());
  if (lk.state != 0) {
    emsg("getmail: unknown state for start call %d\n", lk.state);
    return;
  }
  char host[700];
  std::snprintf(host, sizeof host, "%s:110", r->host.c_str());
  int ch = chan_open(host);
  imsg("getmail: Opening connection to (%s)\n", host);
  if (ch < 0) {
    imsg("getmail: Cannot open POP3 link to %s\n", host);
    // getmail_next calls getmail_start again, so a row of unreachable hosts is walked by
    // recursion, at most one level pair per rule.
    getmail_next();
    return;
  }
  lk.chan = ch;
  lk.last = clock_now();
  lk.keep = false;
  lk.msg.first = true;
  chan_set_handler(ch, getmail_read);
  lk.state = 1;
}

int getmail_next() {
  const getmail_rule* r = rule();
  if (!r) return 0;
  imsg("getmail: getmail_next %p (%s)\n", static_cast<const void*>(r), r->user.c_str());
  current++;
  r = rule();
  if (!r) {
    // The round is over, and getmail_round may start another.
    current = -1;
    return 0;
  }
  imsg("getmail: getmail_next2 %p (%s)\n", static_cast<const void*>(r), r->user.c_str());
  getmail_start();
  return 1;
}

void getmail_close(const char* reason) {
  imsg("getmail: Closing link- (%s)\n", reason);
  int ch = lk.chan;
  // The link is marked as gone before the channel is closed, and the message state is cleared
  // before getmail_next, because getmail_start refuses to run unless the state is 0.
  lk.chan = -1;
  lk.state = 0;
  if (ch >= 0) {
    closing = true;
    chan_close_clear(ch);
    closing = false;
  }
  if (lk.article) str_reset(lk.article);
  lk.msg = message{};
  getmail_next();
}

void getmail_check() {
  if (is_reader()) return;
  // With a link open only its silence is checked. The date of getmail.conf waits until the link is
  // idle, so a changed file does not break off a transfer.
  if (lk.state != 0) {
    if (clock_now() - lk.last > LINK_IDLE)
      getmail_close("No data received on connection for 5 minutes");
    return;
  }
  if (config_bool(cfg::DISKIO_MIN)) return;
  if (file_mtime_err(config_path("getmail.conf")) != conf_mtime) {
    imsg("getmail: Reload as getmail.conf date changed\n");
    getmail_init();
  }
}

void getmail_read(int ch, const char* line, int length) {
  if (ch < 0 || ch >= 800) return;
  lk.last = clock_now();
  // A negative length reports a closed channel. It counts as a loss only when it is the current
  // channel and getmail_close did not cause it.
  if (length < 0) {
    if (closing) return;
    if (ch != lk.chan) {
      imsg("getmail: Old channel %d closed\n", ch);
      return;
    }
    wmsg("getmail: Channel closed s=%d\n", lk.state);
    // The channel layer is closing it already.
    lk.chan = -1;
    getmail_close("Channel closed");
    return;
  }
  std::string text(line, static_cast<size_t>(length));
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  getmail_reply(text.c_str());
}

int getmail_write(const char* format, ...) {
  char buf[900];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 400) emsg("Wrote too much data to getmail_write %.80s\n", buf);
  if (lk.chan < 0) return -1;
  chan_puts(lk.chan, buf);
  // The password line is kept out of the debug log. The buffer is cut at its line end only after
  // it was sent.
  if (std::strncmp(buf, "PASS", 4) != 0) {
    buf[std::strcspn(buf, "\r\n")] = 0;
    debugmsg("getmail: -> %.200s\n", buf);
  }
  return 1;
}

void getmail_reply(const char* text) {
  const getmail_rule* r = rule();
  if (!r) {
    emsg("No current rule, thats odd\n");
    return;
  }
  std::string cut(text, std::strcspn(text, "\r\n"));
  const char* line = cut.c_str();
  // In state 8 the lines are mail text, so they are not logged, and the leading plus tested below
  // means nothing there.
  if (lk.state != 8) imsg("getmail: <--[%d] %s\n", lk.state, line);
  bool ok = line[0] == '+';
  switch (lk.state) {
    case 1:
      if (!ok) {
        emsg("getmail: Open responded (%s)\n", line);
        getmail_close(line);
        return;
      }
      getmail_write("USER %s\r\n", r->user.c_str());
      lk.state = 2;
      return;
    case 2:
      if (!ok) {
        emsg("getmail: user response (%s)\n", line);
        getmail_close(line);
        return;
      }
      getmail_write("PASS %s\r\n", r->pass.c_str());
      lk.state = 3;
      return;
    case 3:
      if (!ok) {
        emsg("getmail: PASS response (%s)\n", line);
        getmail_close(line);
        return;
      }
      // The mailbox is not asked for its size: messages are fetched from 1 up until a RETR is
      // refused. With three mails RETR 4 fails, and 3 are reported.
      lk.number = 1;
      send_retr();
      return;
    case 4:
      if (ok) {
        lk.state = 8;
        lk.msg.first = true;
        return;
      }
      imsg("getmail: Retrieved %d messages from %s@%s\n", lk.number - 1, r->user.c_str(),
           r->host.c_str());
      send_quit();
      return;
    case 8:
      if (!getmail_store(line)) return;
      // Ends the session instead of trying the next mail. QUIT also makes the server carry out the
      // deletions already accepted for earlier mails.
      if (lk.keep) {
        // Not saved here: it stays in the mailbox for the next round.
        lk.keep = false;
        send_quit();
        return;
      }
      // What the mail queued for other sites is on disk before the mailbox
      // lets it go.
      feed_queue_commit();
      getmail_write("DELE %d\r\n", lk.number);
      lk.state = 7;
      return;
    case 7:
      if (!ok) {
        emsg("getmail: FATAL ERROR, COULD NOT DELETE ITEM, THIS COULD MAKE A LOOP %s@%s %s\n",
             r->user.c_str(), r->host.c_str(), line);
        getmail_close("Couldn't delete item");
        return;
      }
      // POP3 does not renumber messages within a session, so the count goes on past the deleted
      // one.
      lk.number++;
      send_retr();
      return;
    case 9:
      // Whatever the answer to QUIT was, the link closes and the next rule gets its turn.
      getmail_close("Normal Close");
      return;
    default:
      return;
  }
}

int getmail_store(const char* line) {
  // Takes one line of the mail and returns 1 only at the closing dot, with lk.keep then telling
  // whether the mail must stay in the mailbox.
  if (lk.msg.first) message_start();
  message& m = lk.msg;
  if (std::strcmp(line, ".") == 0) {
    lk.keep = !message_end();
    return 1;
  }
  if (!m.in_header) {
    append(line);
    return 0;
  }
  if (*line == ' ' || *line == '\t') {
    if (m.drop_continuation) return 0;
    if (m.collect_refs) {
      // A folded line that would bring the list to 500 characters or more is left out whole.
      if (m.references.size() + std::strlen(line) < 500) m.references += line + 1;
      return 0;
    }
    append(line);
    return 0;
  }
  if (*line) {
    header_line(line);
    return 0;
  }
  // The empty line itself is not appended: header_end writes the blank line after the gateway's
  // own headers.
  header_end();
  return 0;
}

const char* getmail_from() {
  static char from[300];
  const char* set = config_str(cfg::GETMAIL_FROM);
  if (*set) return set;
  // The default is built in a static buffer, which the next call writes again.
  std::snprintf(from, sizeof from, "torva-gateway@%s", config_str(cfg::MYNAME));
  return from;
}

const char* getmail_status() {
  static char text[200];
  // Without rules the text is empty. The counters are not reset by a reload, so they cover the
  // whole run of the server.
  if (rules.empty()) return "";
  std::snprintf(text, sizeof text, "Getmail: %d rules, %ld updates, %ld stored ok, %ld rejected\r\n",
                static_cast<int>(rules.size()), rounds, stored, refused);
  return text;
}
