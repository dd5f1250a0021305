// The news-to-mail sender: tomail.add -> tomail.send -> SMTP (see tomail_send.h).
#include "mail/tomail_send.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>

#include "feeds/feed_queue.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_mail.h"
#include "lib/lib_text.h"
#include "lib/link_line.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "mail/tomail.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "store/group_access.h"

namespace {

// Sizes the queue line buffer and each text field of mail_rec. Every such field is cut from one
// line read into a buffer of this size, so no field can be longer than its array.
constexpr int LINE_MAX = 600;
// A mail the mail host refuses for now (a 4xx reply) is tried again after
// RETRY_FIRST seconds, the wait doubling with each try up to RETRY_MOST;
// at its RETRY_TRIES-th refusal it is dropped.
constexpr long RETRY_FIRST = 300;
// The cap is 14400 seconds. Doubling from 300 passes it at the seventh refusal (19200), so from
// there on each wait is the cap.
constexpr long RETRY_MOST = 4 * 3600;
constexpr int RETRY_TRIES = 10;

// The current mail and the article kept for it.
struct mail_rec {
  // tries counts the refusals for now, not the transactions begun, and 0 means no wait applies.
  // tried is the time of the latest refusal once tries is above 0; queued is carried unchanged
  // through every requeue.
  long queued = 0, tried = 0, tries = 0;
  int number = 0;
  char group[LINE_MAX] = "";
  char to[LINE_MAX] = "";
  char location[LINE_MAX] = "";
  char status[LINE_MAX] = "";
  // The word NULL stands for an address the rule does not set; is_null tests for it.
  char from[LINE_MAX] = "NULL";
  char sender[LINE_MAX] = "NULL";
  long end_offset = 0;  // tomail.send offset after this mail's line
};

tomail_link link_rec;
mail_rec mail;
string_object* head = nullptr;
string_object* body = nullptr;
// -1 means head and body hold no complete article, whatever kept_number says.
int kept_group = -1;  // the article in head and body
int kept_number = 0;
FILE* add_file = nullptr;
FILE* send_file = nullptr;
time_t last_rotate = 0;
time_t last_start = 0;
long tried = 0;
long sent = 0;
// Set while tomail_read handles a closed channel, so a second close record arriving meanwhile is
// ignored.
bool closing = false;

time_t clock_now() { return nntp_clock(); }

void add_close() {
  if (add_file) xfclose(add_file);
  add_file = nullptr;
}

void send_close() {
  if (send_file) xfclose(send_file);
  send_file = nullptr;
}

// How far the batch is done, for the next start (temp, then rename).
void upto_write(long offset) {
  // The rename swaps the file in one step, so a start reads either the old offset or the new one,
  // not a half-written number.
  std::string path = work_path("tomail.upto");
  std::string tmp = path + ".tmp";
  FILE* f = xfopen(tmp.c_str(), "w");
  if (!f) {
    filemsg("Cannot write %s\n", tmp.c_str());
    return;
  }
  std::fprintf(f, "%ld\n", offset);
  // The close comes first because a failed write may only show there; the rename is then skipped
  // and the old offset stays.
  if (xfclose(f) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0)
    filemsg("Cannot write %s\n", path.c_str());
}

// The current mail is settled (sent or refused): the next start begins after it.
void mail_done() { upto_write(mail.end_offset); }

bool is_null(const char* s) { return std::strcmp(s, "NULL") == 0; }

// tomail.add open for append; false (logged) when it cannot be.
bool add_open() {
  if (add_file) return true;
  std::string path = work_path("tomail.add");
  add_file = xfopen(path.c_str(), "a");
  if (!add_file) filemsg("Cannot write %s\n", path.c_str());
  return add_file != nullptr;
}

// The seconds a mail that was tried this often waits before its next try.
long retry_wait(long tries) {
  // Tries 1, 2 and 3 give 300, 600 and 1200 seconds; try 6 gives 9600, and try 7 would give 19200
  // but returns 14400. The loop stops once the cap is reached, so a large count cannot overflow.
  long wait = RETRY_FIRST;
  for (long k = 1; k < tries && wait < RETRY_MOST; k++) wait *= 2;
  return wait < RETRY_MOST ? wait : RETRY_MOST;
}

// The current mail back into tomail.add as it is now (tries, last try,
// status), handed to the system at once: the batch is read on past it.
void requeue_current() {
  if (!add_open()) return;
  std::fprintf(add_file, "%ld\t%ld\t%ld\t%s\t%s\t%s\t%s\t%s\n", mail.queued, mail.tried,
               mail.tries, mail.to, mail.from, mail.sender, mail.location, mail.status);
  std::fflush(add_file);
}

// The mail host refused the current mail for now: it is queued again with
// one try more, or dropped at its RETRY_TRIES-th refusal.
void mail_later(const char* reply) {
  // The record itself is changed, because requeue_current writes the line from these fields.
  mail.tries++;
  mail.tried = long(clock_now());
  if (mail.tries >= RETRY_TRIES) {
    emsg("tomail: Mail to %.300s of %.300s dropped after %ld tries (%.300s)\n", mail.to,
         mail.location, mail.tries, reply);
  } else {
    // The reply becomes the line's status field: no tab or line end in it.
    strncpy0(mail.status, reply, 200);
    for (char* c = mail.status; *c; c++)
      if (*c == '\t' || *c == '\r' || *c == '\n') *c = ' ';
    if (!*mail.status) strncpy0(mail.status, "Deferred", 20);
    wmsg("tomail: Mail to %.300s of %.300s deferred (%.300s), next try in %ld seconds\n", mail.to,
         mail.location, reply, retry_wait(mail.tries));
    requeue_current();
  }
  // This comes after the requeue: if the process stops between the two, the mail stands in both
  // files and is tried twice, whereas the other order could lose it.
  mail_done();
}

// The mail's wait after a refusal for now is not over: it goes back into
// tomail.add unchanged.
bool mail_waiting() {
  // With tries 2 and tried 1000 the mail is held until 1600. A mail never refused has tries 0 and
  // goes out at its first reading.
  if (mail.tries <= 0 || long(clock_now()) >= mail.tried + retry_wait(mail.tries)) return false;
  requeue_current();
  return true;
}

// A 4xx reply: the mail host asks to be tried again later.
bool transient(int code) { return code >= 400 && code <= 499; }

}  // namespace

tomail_link* tomail_link_get() { return &link_rec; }
long tomail_tried() { return tried; }
long tomail_sent() { return sent; }

// The files in the work area stay, so a later tomail_start goes on from tomail.upto. Zeroing the
// two times lets the next tomail_rotate and tomail_start through without their delays.
void tomail_send_reset() {
  add_close();
  send_close();
  if (link_rec.chan >= 0 && link_rec.state != 0) chan_close_clear(link_rec.chan);
  link_rec = tomail_link{};
  last_rotate = last_start = 0;
  kept_group = -1;
}

// The line may stay in the stdio buffer until tomail_add_flush or a close, so several recipients
// of one article can share one flush.
void tomail_queue(const tomail_rule* rule, const char* location) {
  if (!add_open()) return;
  imsg("tomail: Queued entry to user %s %s\n", location, rule->to.c_str());
  long t = long(clock_now());
  std::fprintf(add_file, "%ld\t%ld\t%d\t%.599s\t%.599s\t%.599s\t%s\tNewly Qued\n", t, t, 0,
               rule->to.c_str(), rule->from.empty() ? "NULL" : rule->from.c_str(),
               rule->sender.empty() ? "NULL" : rule->sender.c_str(), location);
}

void tomail_add_flush() {
  if (add_file) std::fflush(add_file);
}

int tomail_rotate() {
  time_t t = clock_now();
  // At most one pass every ten seconds. A call within that time returns 0 even when a batch is
  // waiting.
  if (t - last_rotate <= 9) return 0;
  last_rotate = t;
  // An open stream would follow the file through the rename, and later mails would land in the
  // batch being read. Closing it makes the next tomail_queue create a new tomail.add.
  add_close();
  std::string send = work_path("tomail.send");
  // An unfinished batch must not be replaced, so tomail.add keeps growing until tomail.send has
  // been read to its end and removed.
  if (!file_exists(send.c_str())) {
    std::string add = work_path("tomail.add");
    if (file_exists(add.c_str())) std::rename(add.c_str(), send.c_str());
  }
  return file_exists(send.c_str()) ? 1 : 0;
}

const char* tomail_mail_host() {
  static char host[700];
  std::snprintf(host, sizeof host, "%s:%d", feed_smtp_host(), smtp_port());
  return host;
}

// Call it only when no batch is being read: the batch file is closed at once, even when the
// 20-second limit then ends the call.
void tomail_start() {
  send_close();
  time_t t = clock_now();
  if (t - last_start < 20) return;
  last_start = t;
  send_file = xfopen(work_path("tomail.send"), "r");
  if (!send_file) return;
  if (FILE* u = xfopen(work_path("tomail.upto"), "r")) {
    char line[101];
    // The offset was taken just after a complete line, so reading resumes at the start of the next
    // one. Without the file the batch is read from its beginning.
    if (std::fgets(line, sizeof line, u)) std::fseek(send_file, std::atol(line), SEEK_SET);
    xfclose(u);
  }
  // The first mail is loaded before connecting, so a batch with nothing due opens no connection.
  // On 0 the batch file is already closed and removed.
  if (!tomail_send_next(&link_rec)) return;
  const char* host = tomail_mail_host();
  imsg("tomail: Opening connection to (%s)\n", host);
  int ch = chan_open(host);
  if (ch < 0) {
    imsg("tomail: Cannot open SMTP link to %s\n", host);
    send_close();
    return;
  }
  link_rec.chan = ch;
  link_rec.activity = t;
  chan_set_handler(ch, tomail_read);
  link_rec.state = 1;
}

// Loads the article of the current mail into head and body. On 0 tomail_send_next passes over the
// mail, so a deleted group or article costs only the mails that name it.
int tomail_fetch(tomail_link*) {
  int g = group_find(mail.group);
  if (g < 0) return 0;
  // Consecutive mails of one article to different recipients reuse the texts instead of reading
  // the store again.
  if (g == kept_group && mail.number == kept_number && head && body) return 1;
  // Cleared before head is overwritten, so a failure halfway cannot leave a new head with an old
  // body marked as kept.
  kept_group = -1;
  if (!head) head = str_new();
  if (!body) body = str_new();
  string_object* h = item_head_loc(g, mail.number, mail.location);
  if (!h) return 0;
  str_copy(head, h);
  string_object* b = item_body_loc(g, mail.number, mail.location);
  if (!b) return 0;
  str_copy(body, b);
  kept_group = g;
  kept_number = mail.number;
  return 1;
}

// Moves on to the next mail that is due and whose article can be read, leaving it in the shared
// mail record. Mails still waiting go back to tomail.add on the way; lines with fewer than eight
// fields are skipped.
int tomail_send_next(tomail_link* link) {
  if (!send_file) return 0;
  char line[LINE_MAX];
  while (std::fgets(line, sizeof line, send_file)) {
    char* v[20];
    int n = lib_tokenize(line, v, "\t\r\n", 20);
    if (n < 8) continue;
    mail.queued = std::atol(v[0]);
    mail.tried = std::atol(v[1]);
    mail.tries = std::atol(v[2]);
    strncpy0(mail.to, v[3], sizeof mail.to - 1);
    strncpy0(mail.from, v[4], sizeof mail.from - 1);
    strncpy0(mail.sender, v[5], sizeof mail.sender - 1);
    strncpy0(mail.location, v[6], sizeof mail.location - 1);
    strncpy0(mail.status, v[7], sizeof mail.status - 1);
    strncpy0(mail.group, mail.location, sizeof mail.group - 1);
    char* colon = std::strchr(mail.group, ':');
    if (colon) *colon = 0;
    // The group is a copy of the location, so the colon has the same offset in both. For
    // "comp.test:57:9" the offset is 9, the group becomes "comp.test", and atoi reads from
    // position 10 up to the next colon, giving 57.
    mail.number = colon ? std::atoi(mail.location + (colon - mail.group) + 1) : 0;
    mail.end_offset = std::ftell(send_file);
    if (mail_waiting()) continue;
    if (tomail_fetch(link)) return 1;
  }
  // Removing tomail.send lets tomail_rotate form the next batch, which also holds the mails put
  // back during this one.
  send_close();
  std::remove(work_path("tomail.send"));
  std::remove(work_path("tomail.upto"));
  return 0;
}

void tomail_link_drop() {
  int ch = link_rec.chan;
  // Cleared before the channel is closed, so a close record reaching tomail_read no longer matches
  // the link and is passed over.
  link_rec.chan = -1;
  if (ch >= 0 && ch < 800) chan_close_clear(ch);
  link_rec.state = 0;
  send_close();
}

void tomail_close() {
  if (link_rec.chan < 0 || link_rec.chan >= 800) return;
  imsg("tomail: Closing link\n");
  tomail_link_drop();
}

void tomail_read(int ch, const char* record, int length) {
  if (ch < 0 || ch >= 800) return;
  link_rec.activity = clock_now();
  if (length < 0) {
    // A link we dropped ourselves, or an older one, closes quietly.
    if (closing || link_rec.chan != ch) return;
    closing = true;
    emsg("tomail: Channel closed s=%d\n", link_rec.state);
    imsg("tomail: Closing link\n");
    // The channel layer is closing it already.
    link_rec.chan = -1;
    // The batch stays on disk. A mail whose text was sent but not yet answered has not moved
    // tomail.upto, so the next start mails it again.
    link_rec.state = 0;
    send_close();
    closing = false;
    return;
  }
  char text[LINE_MAX];
  // A longer reply is cut to 599 bytes. The code and the dash that tomail_reply examines stand at
  // its front, so they survive.
  int n = std::min<int>(length, sizeof text - 1);
  std::memcpy(text, record, n);
  text[n] = 0;
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n')) text[--n] = 0;
  tomail_reply(&link_rec, text);
}

// The rule's own address wins, then the configured one, then a name built from this host. The last
// is in a static buffer that the next such call overwrites.
const char* tomail_sender(tomail_link*) {
  static char name[700];
  if (!is_null(mail.from)) return mail.from;
  const char* set = config_str(cfg::TOMAIL_FROM);
  if (*set) return set;
  std::snprintf(name, sizeof name, "torva-gateway@%s", config_str(cfg::MYNAME));
  return name;
}

bool tomail_write(tomail_link* link, const char* format, ...) {
  char buf[LINK_LINE_MAX + 1];
  va_list ap;
  va_start(ap, format);
  link_line_format(buf, "tomail_write", format, ap);
  va_end(ap);
  if (link->chan < 0) return false;
  chan_puts(link->chan, buf);
  char shown[310];
  strncpy0(shown, buf, 300);
  shown[std::strcspn(shown, "\r")] = 0;
  debugmsg("tomail: -> %.300s\n", shown);
  return true;
}

// Abandons the transaction on the host but keeps the connection. The reply, awaited in state 8, is
// what loads the next mail, so the current one must be settled before this call.
void tomail_rset(tomail_link* link) {
  tomail_write(link, "RSET\r\n");
  link->state = 8;
}

void tomail_headers(tomail_link* link) {
  bool has_from = !is_null(mail.from);
  bool has_sender = !is_null(mail.sender);
  int pos = 0;
  char line[LINE_MAX];
  while (str_getline(head, &pos, line, sizeof line) > 0) {
    line[std::strcspn(line, "\r\n")] = 0;
    // An empty line would end the mail's header early; the single one that ends it is written
    // after the added fields.
    if (!*line) continue;
    // Reply-to is dropped because one built from the article's From line is added below. The
    // comparison respects case, so just these spellings match.
    if (std::strncmp(line, "Reply-to:", 9) == 0 || std::strncmp(line, "Reply-To:", 9) == 0 ||
        std::strncmp(line, "Path:", 5) == 0 || std::strncmp(line, "Xref:", 5) == 0)
      continue;
    // Fields written anew below are renamed, so the mail does not carry them twice: "To: x"
    // becomes "X-Originally-To: x". From and Sender keep their names unless the rule supplies its
    // own.
    if (std::strncmp(line, "To:", 3) == 0 ||
        (has_from && std::strncmp(line, "From:", 5) == 0) ||
        (has_sender && std::strncmp(line, "Sender:", 7) == 0))
      tomail_write(link, "X-Originally-%.300s\r\n", line);
    else
      tomail_write(link, "%.300s\r\n", line);
  }
  if (has_sender) tomail_write(link, "Sender: %.200s\r\n", mail.sender);
  if (has_from) tomail_write(link, "From: %.300s\r\n", mail.from);
  // Replies go to the article's author even when the rule has replaced From.
  const char* article_from = item_header(head, "From:");
  tomail_write(link, "Reply-to: %.300s\r\n", article_from ? article_from : "");
  tomail_write(link, "To: %.300s\r\n", mail.to);
  tomail_write(link, "X-Gateway-From: %.300s\r\n", config_str(cfg::MYNAME));
  tomail_write(link, "\r\n");
  chan_write(link->chan, body);
  // The lone dot ends the text; the host's reply to it, read in state 7, decides the mail.
  chan_puts(link->chan, ".\r\n");
}

// At the end of the batch the state stays 8 and nothing is sent, which leaves the link idle.
void tomail_link_next(tomail_link* link) {
  if (!tomail_send_next(link)) return;
  imsg("tomail_link_next, read item %s %s\n", mail.to, mail.location);
  link->state = 3;
  // State 3 waits for no reply, so a made-up one drives it. "none" gives code 0, which that state
  // ignores, and has no dash in fourth place.
  tomail_reply(link, "none");
}

// One command is outstanding at a time, and the state says which one this reply answers. Each
// branch sends the next command and sets the state that will judge its answer.
void tomail_reply(tomail_link* link, const char* text) {
  int code = std::atoi(text);
  link->activity = clock_now();
  debugmsg("tomail: <--[%d] %.300s\n", link->state, text);
  // A line such as "250-SIZE" is continued by another, and only the last line, with no dash, moves
  // the state. The length test ensures that text[3] is within the string.
  if (std::strlen(text) > 2 && text[3] == '-') return;
  switch (link->state) {
    case 1:
      if (code >= 200 && code <= 299) {
        tomail_write(link, "HELO %.300s\r\n", config_str(cfg::MYNAME));
        link->state = 2;
      } else {
        emsg("Open responded (%.300s)\n", text);
        // No mail is settled here or on a refused HELO, so the next start begins with the same
        // one.
        tomail_link_drop();
      }
      return;
    case 2:
      if (code < 200 || code > 299) {
        emsg("Helo responded (%.300s)\n", text);
        tomail_link_drop();
        return;
      }
      // The first mail was already loaded by tomail_start, so its MAIL FROM follows at once.
      link->state = 3;
      [[fallthrough]];
    case 3:
      tried++;
      tomail_write(link, "MAIL FROM:<%.300s>\r\n", tomail_sender(link));
      link->state = 4;
      return;
    case 4:
      if (code == 250) {
        tomail_write(link, "RCPT TO:<%.300s>\r\n", mail.to);
        link->state = 5;
      } else if (transient(code)) {
        // Must come before the RSET: its reply loads the next mail over the record that mail_later
        // writes back.
        mail_later(text);
        tomail_rset(link);
      } else {
        // A refused sender would refuse it again at every start.
        emsg("tomail: try setting tomail_from in torva.conf (%.300s)\n", text);
        emsg("tomail: Mail to %.300s of %.300s dropped\n", mail.to, mail.location);
        mail_done();
        // The rest of the batch stays in tomail.send, and the next tomail_start goes on with the
        // mail after this one.
        tomail_close();
      }
      return;
    case 5:
      if (code == 250) {
        tomail_write(link, "DATA\r\n");
        link->state = 6;
      } else if (transient(code)) {
        mail_later(text);
        tomail_rset(link);
      } else {
        emsg("tomail: to address failed (%.300s)\n", text);
        mail_done();
        tomail_rset(link);
      }
      return;
    case 6:
      if (code == 354) {
        tomail_headers(link);
        link->state = 7;
      } else if (transient(code)) {
        mail_later(text);
        tomail_rset(link);
      } else {
        emsg("tomail: data refused?  (%.300s)\n", text);
        emsg("tomail: Mail to %.300s of %.300s dropped\n", mail.to, mail.location);
        mail_done();
        tomail_close();
      }
      return;
    case 7:
      if (code == 250) {
        // Recorded before the counting and the RSET, so a connection lost from here on does not
        // mail it again.
        mail_done();
        sent++;
        imsg("tomail: Message sent ok to %.300s %.300s %d\n", mail.to, mail.group, mail.number);
        tomail_write(link, "RSET\r\n");
        link->state = 8;
      } else if (transient(code)) {
        mail_later(text);
        tomail_rset(link);
      } else {
        mail_done();
        emsg("tomail: message refused (%.300s)\n", text);
        tomail_rset(link);
      }
      return;
    case 8:
      // A refused RSET is only logged; the next MAIL FROM is tried anyway, and its reply decides
      // that mail.
      if (code != 250) emsg("tomail: rset failed (%.300s)\n", text);
      tomail_link_next(link);
      return;
    default:
      return;
  }
}
