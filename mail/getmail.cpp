// Mail to news by POP3 (see getmail.h).
#include "mail/getmail.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feeds/feed_queue.h"
#include "feeds/feed_test.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_mail.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/link_line.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/msgid.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "mail/tomail.h"
#include "newsdb/hist.h"
#include "newsdb/item_store.h"
#include "store/group_access.h"

namespace {

constexpr long LINK_IDLE = 300;
// Domain of the ids the gateway makes.
constexpr const char* ID_DOMAIN = "getmail.gateway";
// Work-area names: the message as it came, and the directory of refused mail.
constexpr const char* RAW_NAME = "getmail.raw";
constexpr const char* REFUSED_DIR = "getmail.refused";

// One message being turned into an article.
struct message {
  bool first = true;          // next line starts a message
  bool in_header = true;
  bool refs_seen = false;
  bool drop = false;          // not posted (control, gateway loop)
  bool too_big = false;       // passed ITEM_MAX: not posted
  bool from_seen = false;
  long id_at = -1;            // where the made-up Message-ID line goes; -1 none
  std::string header;         // the header line being read, with its continuations
  std::string drop_reason;    // why a dropped message is not posted
  std::string id, in_reply_to, references, subject, from, header_value;
  std::vector<std::string> seen;  // lower-cased header names
};

struct link_rec {
  int chan = -1;
  int state = 0;
  time_t last = 0;
  int number = 0;
  bool keep = false;  // the last message could not be saved: leave it
  string_object* article = nullptr;
  message msg;
  FILE* raw = nullptr;        // the message as it came (RAW_NAME), dot-stuffing undone
  bool raw_ok = false;        // RAW_NAME holds the whole message so far
  std::string partial;        // a long line arriving in pieces
  bool partial_over = false;  // that line is longer than any article may be
};

std::vector<getmail_rule> rules;  // last line of the file first
int current = -1;                 // rule of the running round, -1 none
link_rec lk;
time_t conf_mtime = -1;
long rounds = 0, stored = 0, refused = 0;
long made_ids = 0;
bool closing = false;

time_t clock_now() { return nntp_clock(); }

const getmail_rule* rule() {
  return current >= 0 && current < static_cast<int>(rules.size()) ? &rules[current] : nullptr;
}

bool starts_ci(const char* line, const char* name) {
  return lib_strncasecmp(line, name, static_cast<long>(std::strlen(name))) == 0;
}

// ---- The message as it came ------------------------------------------------------

void raw_close() {
  if (!lk.raw) return;
  if (std::ferror(lk.raw) || xfclose(lk.raw) != 0) {
    filemsg("getmail: Cannot write %s\n", work_path(RAW_NAME));
    lk.raw_ok = false;
  }
  lk.raw = nullptr;
}

void raw_open() {
  raw_close();
  const char* path = work_path(RAW_NAME);
  lk.raw = xfopen(path, "wb");
  lk.raw_ok = lk.raw != nullptr;
  if (!lk.raw) filemsg("getmail: Cannot write %s\n", path);
}

void raw_write(const char* bytes, size_t length) {
  if (lk.raw && length > 0 && std::fwrite(bytes, 1, length, lk.raw) != length) lk.raw_ok = false;
}

// A whole line as POP3 sends it: its added dot taken off, CR LF after it.
void raw_line(const char* line) {
  if (*line == '.') line++;
  raw_write(line, std::strlen(line));
  raw_write("\r\n", 2);
}

// An id the gateway makes for a mail whose own the history would refuse:
// the digest of the mail as it came, so a mail fetched again (its DELE
// undone by a lost link) gets the same id and is refused as a duplicate.
// Empty when the copy is not whole or cannot be read back.
std::string made_id() {
  raw_close();
  string_object* text = str_new();
  std::string id;
  if (lk.raw_ok && str_load_file(text, work_path(RAW_NAME))) {
    unsigned char digest[16];
    md5_buffer(digest, str_data(text), size_t(str_len(text)));
    char hex[40];
    for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    id = "<" + std::string(hex) + "@" + ID_DOMAIN + ">";
  }
  str_free(text);
  return id;
}

// The made-up Message-ID line goes where header_end left room for it.
bool insert_made_id() {
  std::string id = made_id();
  if (id.empty()) return false;
  lk.msg.id = id;
  string_object* with = str_new_size(str_len(lk.article) + long(id.size()) + 20);
  str_set_bytes(with, str_data(lk.article), lk.msg.id_at);
  str_printf(with, "Message-ID: %s\r\n", id.c_str());
  str_append_from(with, lk.article, lk.msg.id_at);
  str_free(lk.article);
  lk.article = with;
  return true;
}

// Keeps a mail that is not posted, as it came, in the refused-mail
// directory of the work area; false when it could not be kept.
bool keep_refused(const getmail_rule& r, const char* reason) {
  raw_close();
  std::string from = work_path(RAW_NAME);
  if (!lk.raw_ok) {
    filemsg("getmail: No whole copy of refused mail in %s, left in the mailbox\n", from.c_str());
    return false;
  }
  std::string dir = work_path(REFUSED_DIR);
  createdir((dir + "/x").c_str());
  for (int k = 0; k < 1000; k++) {
    std::string to = dir + "/" + std::to_string(long(std::time(nullptr))) + "." +
                     std::to_string(++made_ids) + ".eml";
    int done = file_rename_new(from.c_str(), to.c_str());
    if (done == 1) {
      emsg("getmail: Refused mail of %s@%s kept as %s: %s\n", r.user.c_str(), r.host.c_str(),
           to.c_str(), reason);
      return true;
    }
    if (done < 0) break;
  }
  filemsg("getmail: Cannot keep refused mail %s in %s, left in the mailbox\n", from.c_str(),
          dir.c_str());
  return false;
}

// ---- Turning the message into an article ------------------------------------------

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
  if (r.todot) dashes_to_dots(name);
  if (!*name || std::strpbrk(name, " \t,*?[]!<>\"") || group_find(name) < 0) return "";
  return name;
}

void message_start() {
  lk.msg = message{};
  lk.msg.first = false;
  if (!lk.article) lk.article = str_new();
  str_reset(lk.article);
  raw_open();
}

// A header with its continuation lines as one line: each line end before a
// blank or TAB goes.
std::string unfold(const std::string& header) {
  std::string flat;
  flat.reserve(header.size());
  for (size_t at = 0; at < header.size(); at++) {
    if (header.compare(at, 2, "\r\n") == 0) {
      at++;
      continue;
    }
    flat += header[at];
  }
  return flat;
}

void append(const char* line) {
  if (lk.msg.too_big) return;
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
  // An id the acceptance would refuse gets a made one, so the mail still
  // goes in: the digest of the whole mail, put in at the end.
  const char* fault = nullptr;
  if (m.id.empty() || !msgid_check(m.id.c_str(), &fault)) {
    m.id.clear();
    m.id_at = str_len(lk.article);
  } else {
    str_printf(lk.article, "Message-ID: %s\r\n", m.id.c_str());
  }
  if (!m.from_seen) str_printf(lk.article, "From: %.80s\r\n", getmail_from());
  if (r.header.empty()) {
    str_printf(lk.article, "Newsgroups: %s\r\n", r.group.c_str());
  } else if (!m.header_value.empty()) {
    std::string g = header_group(r, m.header_value);
    if (g.empty()) {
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
  str_printf(lk.article, "X-Gateway-From: %.90s\r\n", getmail_from());
  if (m.refs_seen) {
    if (!m.in_reply_to.empty() && m.references.size() + m.in_reply_to.size() < 500 &&
        m.references.find(m.in_reply_to) == std::string::npos)
      m.references += " " + m.in_reply_to;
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

// One header of the mail, its continuation lines with it (folded, as
// received): the values are read from it unfolded, a header that stays in
// the article keeps its folds.
void header_line(const std::string& folded) {
  message& m = lk.msg;
  const getmail_rule& r = *rule();
  const std::string flat = unfold(folded);
  const char* line = flat.c_str();
  if (!r.header.empty() && starts_ci(line, r.header.c_str()))
    m.header_value = std::string(line + std::min(std::strlen(line), r.header.size() + 1)).substr(0, 200);
  if (starts_ci(line, "Subject:")) {
    m.subject = std::string(line + 8).substr(0, 200);
    return;
  }
  if (starts_ci(line, "From:")) {
    m.from = std::string(line + 5).substr(0, 200);
    m.from_seen = true;
  }
  if (starts_ci(line, "Control:")) {
    emsg("getmail: Rejecting control message from email\n");
    m.drop = true;
    m.drop_reason = "a control message";
  }
  for (const char* name : dropped_headers)
    if (starts_ci(line, name)) return;
  const char* colon = std::strchr(line, ':');
  if (colon) {
    std::string name(line, std::min<size_t>(colon - line, 200));
    for (char& c : name) c = static_cast<char>(lib_tolower(static_cast<unsigned char>(c)));
    bool dup = m.seen.size() >= 200;
    for (const std::string& s : m.seen) dup = dup || s == name;
    if (dup) {
      emsg("Dropping duplicate header (%s)\n", name.c_str());
      return;
    }
    m.seen.push_back(name);
  }
  if (starts_ci(line, "Message-ID:")) {
    if (std::strlen(line) > 12) m.id = id_of(line + 12);
    return;
  }
  if (starts_ci(line, "In-Reply-To:")) m.in_reply_to = std::string(line + std::min<size_t>(13, std::strlen(line))).substr(0, 599);
  if (starts_ci(line, "References:")) {
    m.references = std::string(line + std::min<size_t>(12, std::strlen(line))).substr(0, 599);
    m.refs_seen = true;
    return;
  }
  if (starts_ci(line, "X-Gateway-From:")) {
    m.drop = true;
    if (m.drop_reason.empty()) m.drop_reason = "it came through a gateway (X-Gateway-From)";
    return;
  }
  append(folded.c_str());
}

// The header read so far is complete.
void header_done() {
  if (lk.msg.header.empty()) return;
  std::string folded;
  folded.swap(lk.msg.header);
  header_line(folded);
}

// Posts the complete message: 1 stored, 0 refused (the reason in *why;
// empty for a duplicate), -1 not saved for now (it stays in the mailbox).
int message_post(const getmail_rule& r, std::string* why) {
  message& m = lk.msg;
  if (m.drop) {
    emsg("getmail: Dropping message %s@%s %.180s, %.180s\n", r.user.c_str(), r.host.c_str(),
         m.id.c_str(), m.subject.c_str());
    *why = m.drop_reason.empty() ? "dropped" : m.drop_reason;
    return 0;
  }
  if (m.too_big) {
    emsg("getmail: Message over ITEM_MAX dropped %s@%s %.180s, %.180s\n", r.user.c_str(),
         r.host.c_str(), m.id.c_str(), m.subject.c_str());
    refused++;
    *why = "longer than ITEM_MAX";
    return 0;
  }
  if (!disk_space_check()) {
    // As every receiving path: nothing is taken while the disks are short.
    emsg("getmail: Not enough space, message left in the mailbox %s@%s %.180s\n", r.user.c_str(),
         r.host.c_str(), m.id.c_str());
    return -1;
  }
  if (m.id_at >= 0 && !insert_made_id()) {
    filemsg("getmail: No whole copy of the message in %s, message left in the mailbox\n",
            work_path(RAW_NAME));
    return -1;
  }
  str_save_file(lk.article, work_path("getmail.dat"));
  int ok = 0;
  {
    feed_local_scope local;
    ok = item_store(lk.article, item_origin{});
  }
  if (ok) {
    stored++;
    return 1;
  }
  emsg("getmail: Local store failed, %s@%s %.180s, %.180s, %.180s\n", r.user.c_str(),
       r.host.c_str(), m.id.c_str(), m.subject.c_str(), msg_reason());
  if (item_save_failed()) return -1;
  refused++;
  // Posted before (fetched again after a lost link): nothing to keep.
  if (!item_was_duplicate()) *why = *msg_reason() ? msg_reason() : "refused by the store";
  return 0;
}

// The message is complete: post it, or keep it among the refused mail;
// false when it must stay in the mailbox.
bool message_end() {
  const getmail_rule& r = *rule();
  std::string why;
  int posted = message_post(r, &why);
  bool keep = posted < 0 || (posted == 0 && !why.empty() && !keep_refused(r, why.c_str()));
  raw_close();
  str_reset(lk.article);
  lk.msg.first = true;
  return !keep;
}

// One line of the retrieved message, already in the raw copy: 1 at its end.
int store_line(const char* line) {
  message& m = lk.msg;
  if (std::strcmp(line, ".") == 0) {
    if (m.in_header) {
      // Only a header: the article gets an empty body.
      header_done();
      header_end();
    }
    lk.keep = !message_end();
    return 1;
  }
  if (!m.in_header) {
    append(line);
    return 0;
  }
  if ((*line == ' ' || *line == '\t') && !m.header.empty()) {
    // A continuation stays with its header.
    if (long(m.header.size() + std::strlen(line)) > config_item_max())
      m.too_big = true;
    else
      m.header.append("\r\n").append(line);
    return 0;
  }
  header_done();
  if (*line) {
    m.header = line;
    return 0;
  }
  header_end();
  return 0;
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
    if (i + 2 >= n) {
      emsg("Parameters missing in getmail.conf %s\n", w[i]);
      return;
    }
    *k->value = std::string(w[i + 2]).substr(0, 599);
    i += 2;
  }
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
  std::snprintf(host, sizeof host, "%s:%d", r->host.c_str(), pop_port());
  int ch = chan_open(host);
  imsg("getmail: Opening connection to (%s)\n", host);
  if (ch < 0) {
    imsg("getmail: Cannot open POP3 link to %s\n", host);
    getmail_next();
    return;
  }
  lk.chan = ch;
  lk.last = clock_now();
  lk.keep = false;
  lk.msg.first = true;
  lk.partial.clear();
  lk.partial_over = false;
  chan_set_handler(ch, getmail_read);
  chan_set_pieces(ch, getmail_piece);
  lk.state = 1;
}

int getmail_next() {
  const getmail_rule* r = rule();
  if (!r) return 0;
  imsg("getmail: getmail_next %p (%s)\n", static_cast<const void*>(r), r->user.c_str());
  current++;
  r = rule();
  if (!r) {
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
  lk.chan = -1;
  lk.state = 0;
  if (ch >= 0) {
    closing = true;
    chan_close_clear(ch);
    closing = false;
  }
  if (lk.article) str_reset(lk.article);
  lk.msg = message{};
  raw_close();
  lk.partial.clear();
  lk.partial_over = false;
  getmail_next();
}

void getmail_check() {
  if (is_reader()) return;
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

void getmail_piece(int ch, const char* bytes, int length) {
  if (ch != lk.chan || lk.state != 8 || length <= 0) return;
  lk.last = clock_now();
  if (lk.msg.first) message_start();
  // The last piece ends with the line's end as it came: LF, CR LF or a lone CR.
  const char last = bytes[length - 1];
  const bool ends = last == '\n' || last == '\r';
  int text = ends ? length - 1 : length;
  if (last == '\n' && text > 0 && bytes[text - 1] == '\r') text--;
  const bool line_start = lk.partial.empty() && !lk.partial_over;
  // The raw copy takes the line whole, its added dot off.
  const int dot = line_start && text > 0 && bytes[0] == '.' ? 1 : 0;
  raw_write(bytes + dot, size_t(text - dot));
  if (!lk.partial_over) {
    if (long(lk.partial.size()) + text > config_item_max()) {
      lk.partial_over = true;
      lk.partial.clear();
    } else {
      lk.partial.append(bytes, size_t(text));
    }
  }
  if (!ends) return;
  raw_write("\r\n", 2);
  std::string line;
  line.swap(lk.partial);
  if (lk.partial_over) {
    // No article may hold the line: the message is refused whole.
    lk.partial_over = false;
    lk.msg.too_big = true;
    return;
  }
  store_line(line.c_str());
}

bool getmail_write(const char* format, ...) {
  char buf[LINK_LINE_MAX + 1];
  va_list ap;
  va_start(ap, format);
  link_line_format(buf, "getmail_write", format, ap);
  va_end(ap);
  if (lk.chan < 0) return false;
  chan_puts(lk.chan, buf);
  if (std::strncmp(buf, "PASS", 4) != 0) {
    buf[std::strcspn(buf, "\r\n")] = 0;
    debugmsg("getmail: -> %.200s\n", buf);
  }
  return true;
}

void getmail_reply(const char* text) {
  const getmail_rule* r = rule();
  if (!r) {
    emsg("No current rule, thats odd\n");
    return;
  }
  std::string cut(text, std::strcspn(text, "\r\n"));
  const char* line = cut.c_str();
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
      lk.number++;
      send_retr();
      return;
    case 9:
      getmail_close("Normal Close");
      return;
    default:
      return;
  }
}

int getmail_store(const char* line) {
  if (lk.msg.first) message_start();
  if (std::strcmp(line, ".") != 0) raw_line(line);
  return store_line(line);
}

const char* getmail_from() {
  static char from[300];
  const char* set = config_str(cfg::GETMAIL_FROM);
  if (*set) return set;
  std::snprintf(from, sizeof from, "torva-gateway@%s", config_str(cfg::MYNAME));
  return from;
}

const char* getmail_status() {
  static char text[200];
  if (rules.empty()) return "";
  std::snprintf(text, sizeof text, "Getmail: %d rules, %ld updates, %ld stored ok, %ld rejected\r\n",
                static_cast<int>(rules.size()), rounds, stored, refused);
  return text;
}
