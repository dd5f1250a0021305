// News-to-mail gateway: rules, journal, matching and XTOMAIL (see tomail.h).
#include "mail/tomail.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_mail.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"
#include "mail/tomail_send.h"
#include "store/group_access.h"
#include "store/match_list.h"

namespace {

constexpr int LINE_MAX = 600;        // lines are read 599 bytes at a time
// A line of 597 bytes, newline included, fits in one read of 599, so a line kept to this length is
// never split in two when it is read back.
constexpr int JOURNAL_LINE_MAX = 597;
constexpr long DAY = 86400;
constexpr long LINK_IDLE = 300;
constexpr long WAIT_LIFE = 7 * DAY;       // an unconfirmed rule lapses after
constexpr int WAIT_ADDRESSES_MAX = 10;    // addresses one user may have waiting

// Rules by group number, newest first; grows with the group table. Kept
// to the end of the process, rules and all (never destroyed at exit).
std::vector<tomail_rule*>& chains = *new std::vector<tomail_rule*>;
// Set by the first rule for a known group and left set when tomail_rules_free empties the chains;
// until then tomail_match returns at once.
bool chains_made = false;
// Recipient records by lower-cased address; never freed.
// (Nodes keep their address: rules point at them.)
std::unordered_map<std::string, tomail_recipient> recipients;
int rule_count = 0;
long mails_queued = 0;
time_t start_time = 0;
// The time stamp tomail_conf_read saw last; tomail_check compares it with the file's present one
// to decide on a reload.
time_t conf_mtime = -1;
// How much of tomail.dat has been applied to the chains, in bytes. It has to go back to 0 whenever
// the rules are freed, or the journal's rules would not come back.
long journal_offset = 0;
// Zero makes the first tomail_check past the early returns clear the limits at once, and from then
// on more than a day must pass.
time_t last_reset = 0;
long match_calls = 0;
bool init_done = false;

time_t clock_now() { return nntp_clock(); }

// Null gives an empty string. The inner cast keeps bytes above 127 from reaching lib_tolower as
// negative numbers.
std::string lower(const char* s) {
  std::string out = s ? s : "";
  for (char& c : out) c = static_cast<char>(lib_tolower(static_cast<unsigned char>(c)));
  return out;
}

// Finds or makes the one record shared by every spelling of an address: "Joe@host" and "joe@host"
// get the same one, which keeps the spelling that came first. Each call adds a reference, which
// the removal of the rule must take back.
tomail_recipient* recipient_for(const char* address) {
  std::string key = lower(address);
  auto [it, made] = recipients.try_emplace(key);
  tomail_recipient* r = &it->second;
  if (made) r->address = address;
  r->refs++;
  return r;
}

// The journal's fields of one line (CR and LF removed); the count.
int journal_fields(char* line, char** fields) {
  // strcspn gives the text's length when there is no line end, so the zero lands inside the string
  // either way.
  line[std::strcspn(line, "\r\n")] = 0;
  // The 20 is the size of the arrays the callers pass; raise both together.
  return lib_split_char(line, fields, "\t", 20);
}

// One entry of a journal listing (compaction and XTOMAIL show).
struct list_entry {
  long added;
  std::string user, group, to, subject, thread;
  int gnum;
};

// New entry at the front unless an equal one is there.
void list_add(std::vector<list_entry>& list, list_entry e) {
  for (const list_entry& o : list)
    if (o.gnum == e.gnum && o.to == e.to && o.subject == e.subject && o.thread == e.thread) {
      imsg("addlist: removing duplicate %s %s\n", e.group.c_str(), e.to.c_str());
      return;
    }
  list.insert(list.begin(), std::move(e));
}

// A del line drops every entry of the group for that recipient, compared
// without regard to case, as the live removal does.
void list_remove(std::vector<list_entry>& list, int gnum, const char* to) {
  std::erase_if(list, [&](const list_entry& e) {
    return e.gnum == gnum && lib_strcasecmp(e.to.c_str(), to) == 0;
  });
}

// The journal as a listing, newest first; keep decides which lines count.
template <typename Keep>
bool journal_list(std::vector<list_entry>& list, Keep keep) {
  // Replays the file from the top, so a del line acts only on the adds before it and what is left
  // is what still holds. Adds for groups no longer in the group table are left out. False, with
  // the list untouched, only when the journal cannot be opened.
  FILE* f = xfopen(work_path("tomail.dat"), "rb");
  if (!f) return false;
  char line[LINE_MAX];
  char* v[20];
  while (std::fgets(line, sizeof line, f)) {
    int n = journal_fields(line, v);
    if (n < 1) continue;
    // The count guards the fields used below: an add line holds time, user, group, address,
    // subject and thread in v[1] to v[6]. A del line has no user, so its group and address sit one
    // place earlier, in v[2] and v[3].
    if (std::strcmp(v[0], "add") == 0 && n >= 7) {
      if (!keep(v[3], v[4])) continue;
      int g = group_find(v[3]);
      if (g < 0) continue;
      list_add(list, {std::atol(v[1]), v[2], v[3], v[4], v[5], v[6], g});
    } else if (std::strcmp(v[0], "del") == 0 && n >= 4) {
      if (!keep(v[2], v[3])) continue;
      // An unknown group gives a negative number here, which matches no entry because adds for
      // such groups were skipped.
      list_remove(list, group_find(v[2]), v[3]);
    }
  }
  xfclose(f);
  return true;
}

// ---- XTOMAIL values -------------------------------------------------------------

bool has_control(const char* s) {
  // Tab, CR and LF are among the bytes refused, and they are the ones that would break a journal
  // line into more fields or lines. The cast lets bytes from 128 up pass; as negative numbers they
  // would count as below 32.
  for (; *s; s++)
    if (static_cast<unsigned char>(*s) < 32 || *s == 127) return true;
  return false;
}

// One mail address: one '@', nothing that would split it or the journal.
bool address_ok(const char* to) {
  size_t n = std::strlen(to);
  if (n == 0 || n > 200 || has_control(to)) return false;
  if (std::strpbrk(to, " ,<>")) return false;
  // The second search starts after the first '@', so "a@b" passes while "a@b@c" and "ab" do not.
  const char* at = std::strchr(to, '@');
  return at && !std::strchr(at + 1, '@');
}

// One plain group name: no list, wildcard or blank.
bool group_ok(const char* g) {
  // Holds for add and del, which act on one group. XTOMAIL show does not come through here, so its
  // group may be a pattern.
  return *g && std::strlen(g) <= 200 && !has_control(g) && !std::strpbrk(g, " ,*?[]!@");
}

// The first value XTOMAIL refuses, or null.
const char* bad_value(const char* group, const char* to, const char* subject,
                      const char* thread) {
  // The offending value itself is returned so that the reply can quote it. An empty group comes
  // back as a pointer to "", which is not null and so still counts as a refusal.
  if (!group_ok(group)) return group;
  if (!address_ok(to)) return to;
  if (has_control(subject)) return subject;
  if (has_control(thread)) return thread;
  return nullptr;
}

int journal_append_to(const char* name, const char* text, string_object* reply) {
  FILE* f = xfopen(work_path(name), "a");
  if (!f) {
    str_printf(reply, "400 Append failed, please try later %.300s\r\n", std::strerror(errno));
    return 0;
  }
  std::fputs(text, f);
  // fputs may do no more than fill the buffer, so a full disk can show up first at the close;
  // without this test the user would be told the rule was added.
  if (xfclose(f) != 0) {
    str_printf(reply, "400 Append failed, please try later %.300s\r\n", std::strerror(errno));
    return 0;
  }
  return 1;
}

// Only the file changes here. The rule or its removal takes effect when tomail_journal_read next
// reaches the line.
int journal_append(const char* text, string_object* reply) {
  return journal_append_to("tomail.dat", text, reply);
}

// The journal line of a new rule; 0 with the refusal in reply.
int journal_add_line(const char* user, const char* group, const char* to, const char* subject,
                     const char* thread, string_object* reply) {
  char text[2 * LINE_MAX];
  int n = std::snprintf(text, sizeof text, "add\t%ld\t%s\t%s\t%s\t%s\t%s\t\n", long(clock_now()),
                        user, group, to, subject, thread);
  // snprintf returns the length the whole line would have had, so this one test catches text cut
  // off at the buffer's end as well as a line too long to be read back in one piece.
  if (n < 0 || n > JOURNAL_LINE_MAX) {
    str_printf(reply, "500 Invalid parameter (%.300s)\r\n", subject);
    return 0;
  }
  return journal_append(text, reply);
}

// The groups in which the journal holds a live rule of this user for the
// recipient (any case); only the group given, when one is.
std::set<std::string> journal_groups_of(const char* user, const char* group, const char* to) {
  // Replays the journal as journal_list does, but for one address. Names go in and out in lower
  // case, so an add for "Alt.Test" is ended by a del for "alt.test". A null group means every
  // group; a journal that cannot be opened gives an empty set.
  std::set<std::string> groups;
  FILE* f = xfopen(work_path("tomail.dat"), "rb");
  if (!f) return groups;
  char line[LINE_MAX];
  char* v[20];
  while (std::fgets(line, sizeof line, f)) {
    int n = journal_fields(line, v);
    bool add = n >= 7 && std::strcmp(v[0], "add") == 0;
    bool del = n >= 4 && std::strcmp(v[0], "del") == 0;
    if (!add && !del) continue;
    const char* g = add ? v[3] : v[2];
    const char* rcpt = add ? v[4] : v[3];
    if (lib_strcasecmp(rcpt, to) != 0 || (group && lib_strcasecmp(g, group) != 0)) continue;
    if (add && std::strcmp(v[2], user) == 0) groups.insert(lower(g));
    if (del) groups.erase(lower(g));
  }
  xfclose(f);
  return groups;
}

// ---- Rules waiting for their address to confirm --------------------------------------
//
// WORKAREA tomail.wait, a rule a line:
//   "<time>\t<code>\t<user>\t<group>\t<to>\t<subject>\t<thread>\t\n"
// A reader's first rule for an address waits here, and a mail with the code
// goes to the address; the rule joins the journal when the same user sends
// "XTOMAIL confirm = <code>". Lines older than WAIT_LIFE count for nothing
// and go when the file is next rewritten (temp file, then rename).

struct wait_entry {
  long added = 0;
  std::string code, user, group, to, subject, thread;
};

// Lapsed lines are only left out of the result; they stay in the file until wait_write replaces
// it. A file that cannot be opened reads as no waiting rules.
std::vector<wait_entry> wait_read() {
  std::vector<wait_entry> list;
  FILE* f = xfopen(work_path("tomail.wait"), "rb");
  if (!f) return list;
  char line[LINE_MAX + 100];
  char* v[20];
  // WAIT_LIFE is 604800 seconds, so at time 1000000 the oldest line that still counts is stamped
  // 395200, and one stamped 395199 is passed over.
  long oldest = long(clock_now()) - WAIT_LIFE;
  while (std::fgets(line, sizeof line, f)) {
    if (journal_fields(line, v) < 7 || std::atol(v[0]) < oldest) continue;
    list.push_back({std::atol(v[0]), v[1], v[2], v[3], v[4], v[5], v[6]});
  }
  xfclose(f);
  return list;
}

// The field order must stay the one wait_read takes apart. wait_add also uses the result to
// measure a rule before storing it.
std::string wait_line(const wait_entry& e) {
  return std::to_string(e.added) + "\t" + e.code + "\t" + e.user + "\t" + e.group + "\t" + e.to +
         "\t" + e.subject + "\t" + e.thread + "\t\n";
}

// Replaces the whole file with the list given, so the caller must pass every entry that is to
// stay. On failure the old file is left in place.
bool wait_write(const std::vector<wait_entry>& list) {
  std::string fresh = work_path("tomail.wait.new");
  FILE* f = xfopen(fresh.c_str(), "w");
  if (!f) return false;
  for (const wait_entry& e : list) std::fputs(wait_line(e).c_str(), f);
  // The data must be on disk before the rename; otherwise a crash could leave the new name on a
  // file that is empty or cut short.
  bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  if (xfclose(f) != 0) ok = false;
  if (!ok || std::rename(fresh.c_str(), work_path("tomail.wait")) != 0) {
    filemsg("Could not write %s\n", work_path("tomail.wait"));
    return false;
  }
  return true;
}

// A code no one can guess; "" when the random source fails.
std::string wait_code() {
  char code[33];
  return lib_random_hex(code) ? code : "";
}

// The mail asking the address to confirm; 0 when it could not be queued.
int wait_mail(const wait_entry& e) {
  // Writes the text to a work file, hands that to lib_mail and deletes it whether or not the mail
  // was queued. The code appears only in this mail, not in the reply to the user, so knowing it
  // shows that the mail was read.
  string_object* text = str_new();
  str_printf(text, "The user %s of the news server %s asked for the articles of\r\n", e.user.c_str(),
             config_str(cfg::MYNAME));
  str_printf(text, "%s to be mailed to %s.\r\n\r\n", e.group.c_str(), e.to.c_str());
  str_append(text, "Nothing is mailed to this address until the request is confirmed. To\r\n"
                   "confirm it, the user sends the news server this command:\r\n\r\n");
  str_printf(text, "    XTOMAIL confirm = %s\r\n\r\n", e.code.c_str());
  str_append(text, "If you did not ask for this, ignore this mail: the request lapses in\r\n"
                   "seven days.\r\n");
  const char* file = work_path("tomailc.tmp");
  // The path is needed again after str_save_file and lib_mail, so it is held in a buffer of its
  // own instead of relying on what work_path returned.
  char path[1300];
  strncpy0(path, file, sizeof path - 1);
  int ok = str_save_file(text, path);
  str_free(text);
  char subject[300];
  // Both names are cut to 100 characters: with 28 of fixed text that is 228 at most, within the
  // 300 of the buffer.
  std::snprintf(subject, sizeof subject, "Please confirm: news of %.100s to %.100s", e.group.c_str(),
                e.to.c_str());
  if (ok) ok = lib_mail(e.to.c_str(), subject, path);
  file_delete(path);
  if (ok) imsg("tomail: asked %s to confirm the rule of %s for %s\n", e.to.c_str(), e.user.c_str(),
               e.group.c_str());
  return ok;
}

// A rule for an address this user has no rule for yet waits for the
// address to confirm it. One mail per address while it waits.
int wait_add(const char* user, const char* group, const char* to, const char* subject,
             const char* thread, string_object* reply) {
  // Looks through this user's waiting rules first. An address that already waits lends its code to
  // the new rule, so no second mail goes out and one confirm takes in all its rules.
  std::vector<wait_entry> list = wait_read();
  wait_entry e{long(clock_now()), "", user, group, to, subject, thread};
  std::set<std::string> addresses;
  for (const wait_entry& w : list) {
    if (w.user != user) continue;
    // A set, in lower case, so several waiting rules for one address count once towards the limit.
    addresses.insert(lower(w.to.c_str()));
    if (lib_strcasecmp(w.to.c_str(), to) == 0) e.code = w.code;
  }
  // A new address has no code yet, so 32 characters are set aside for it: a line of 565 bytes
  // without its code still fits the 597. Testing here means no mail is sent for a rule that could
  // not be stored.
  if (wait_line(e).size() + 32 > size_t(JOURNAL_LINE_MAX)) {
    str_printf(reply, "500 Invalid parameter (%.300s)\r\n", subject);
    return 0;
  }
  if (e.code.empty()) {
    // With ten addresses waiting an eleventh is refused, but another group for one of the ten is
    // still taken, since it has a code and does not get here.
    if (int(addresses.size()) >= WAIT_ADDRESSES_MAX) {
      str_append(reply, "500 Too many addresses wait for confirmation\r\n");
      return 0;
    }
    e.code = wait_code();
    // The mail comes before the line is stored. Any waiting line therefore has a mail behind it,
    // which is what lets later rules reuse its code without asking again.
    if (e.code.empty() || !wait_mail(e)) {
      str_append(reply, "400 Confirmation mail failed, please try later\r\n");
      return 0;
    }
  }
  if (!journal_append_to("tomail.wait", wait_line(e).c_str(), reply)) return 0;
  str_printf(reply, "200 Rule waits for confirmation mailed to %.300s\r\n", to);
  return 1;
}

// The waiting rules of this user with the code join the journal.
int wait_confirm(const char* user, const char* code, string_object* reply) {
  std::vector<wait_entry> list = wait_read();
  std::vector<wait_entry> rest;
  std::vector<wait_entry> taken;
  // Both the user and the code must match, so a code is of no use to another user. Entries are
  // moved out, which leaves the first list hollow; only the two new ones may be used from here on.
  for (wait_entry& w : list) (w.user == user && w.code == code ? taken : rest).push_back(std::move(w));
  if (taken.empty() || !*code) {
    str_append(reply, "500 No rule waits for that code\r\n");
    return 0;
  }
  // The journal is written before the waiting file is cut down. If a step fails in between, the
  // rules still wait and can be confirmed again; add lines that then stand twice are dropped as
  // equal by tomail_rule_add. The journal gets the time of confirming, not of asking.
  for (const wait_entry& w : taken)
    if (!journal_add_line(w.user.c_str(), w.group.c_str(), w.to.c_str(), w.subject.c_str(),
                          w.thread.c_str(), reply))
      return 0;
  wait_write(rest);
  str_append(reply, "200 Rule added\r\n");
  return 1;
}

// Drops the waiting rules of this user for the group and recipient; the count.
int wait_remove(const char* user, const char* group, const char* to) {
  // Lapsed entries are already gone from this list, so they are not counted. The file is rewritten
  // only when something was removed, and lapsed lines leave it on that occasion.
  std::vector<wait_entry> list = wait_read();
  size_t before = list.size();
  std::erase_if(list, [&](const wait_entry& w) {
    return w.user == user && lib_strcasecmp(w.group.c_str(), group) == 0 &&
           lib_strcasecmp(w.to.c_str(), to) == 0;
  });
  int removed = int(before - list.size());
  if (removed) wait_write(list);
  return removed;
}

// The test is for a live rule in any group. A user who deletes the last rule for an address has to
// have it confirmed again before adding another.
int tomail_journal_add(const char* user, const char* group, const char* to, const char* subject,
                       const char* thread, string_object* reply) {
  // Mail goes only to an address that said yes to this user once.
  if (journal_groups_of(user, nullptr, to).empty())
    return wait_add(user, group, to, subject, thread, reply);
  if (!journal_add_line(user, group, to, subject, thread, reply)) return 0;
  str_append(reply, "200 Rule added\r\n");
  return 1;
}

// Clears both places a rule can be: the waiting file and the journal. A rule that only waited
// needs no del line, so its removal is answered with success although the journal has nothing to
// delete.
int tomail_journal_del(const char* user, const char* group, const char* to,
                       string_object* reply) {
  bool waiting = wait_remove(user, group, to) > 0;
  if (journal_groups_of(user, group, to).empty()) {
    str_append(reply, waiting ? "200 Rule deleted\r\n"
                              : "500 No rule of yours for that group and address\r\n");
    return waiting;
  }
  char text[2 * LINE_MAX];
  int n = std::snprintf(text, sizeof text, "del\t%ld\t%s\t%s\t\n", long(clock_now()), group, to);
  if (n < 0 || n > JOURNAL_LINE_MAX) {
    str_printf(reply, "500 Invalid parameter (%.300s)\r\n", to);
    return 0;
  }
  if (!journal_append(text, reply)) return 0;
  str_append(reply, "200 Rule deleted\r\n");
  return 1;
}

// Applies one journal line to the live chains. Rules from here are marked as journal rules, which
// is what allows a later del line to remove them, and they have no sender or from of their own.
void tomail_journal_line(char* line) {
  debugmsg("tomail: Processing New line in tomail.dat %.100s\n", line);
  char* v[20];
  int n = journal_fields(line, v);
  if (n < 2) return;
  if (std::strcmp(v[0], "add") == 0 && n >= 7)
    tomail_rule_add(v[2], v[3], v[4], v[5], v[6], 1, "", "");
  else if (std::strcmp(v[0], "del") == 0 && n >= 4)
    tomail_rule_remove(v[2], v[3]);
}

void tomail_conf_read() {
  const char* path = config_path("tomail.conf");
  // Taken before the file is opened: an edit made while it is being read then shows as a change at
  // a later check instead of being missed.
  conf_mtime = file_mtime_err(path);
  FILE* f = xfopen(path, "rb");
  if (!f) {
    imsg("No tomail.conf file, this is ok (%s)\n", path);
    return;
  }
  char line[LINE_MAX];
  while (std::fgets(line, sizeof line, f)) {
    line[std::strcspn(line, "\r\n")] = 0;
    tomail_conf_parse(line);
  }
  xfclose(f);
}

}  // namespace

// ---- Rules ------------------------------------------------------------------------

int tomail_rule_count() { return rule_count; }

// Returns 0 only for an unknown group; a journal rule that is already there counts as added. Rules
// from tomail.conf come with journal 0 and the user "nobody", and tomail_rule_remove leaves them
// alone.
int tomail_rule_add(const char* user, const char* group, const char* to, const char* subject,
                    const char* thread, int journal, const char* sender, const char* from) {
  int g = group_find(group);
  if (std::strcmp(user, "nobody") == 0)
    imsg("tomail: tomail_rule_add(%.300s,%.300s,%.300s,%.300s,%.300s,%.300s)\n", group, to,
         subject, thread, sender, from);
  debugmsg("tomail: tomail_rule_add(%.300s,%.300s,%.300s,%.300s,%.300s,%.300s)\n", group, to,
           subject, thread, sender, from);
  if (g < 0) return 0;
  chains_made = true;
  // Groups made since the last rule get their chain now.
  if (g >= static_cast<int>(chains.size())) chains.resize(std::max(g + 1, group_count()), nullptr);
  // tomail_match searches lower-cased copies of the article's subject and thread, so rules kept in
  // any other case would never be found.
  std::string subj = lower(subject), thr = lower(thread);
  // Only journal rules are tested for an equal one, but against the whole chain, tomail.conf rules
  // included. Rules from tomail.conf are added as they come, so the old ones must be freed before
  // that file is read again.
  if (journal)
    for (tomail_rule* r = chains[g]; r; r = r->next)
      if (lib_strcasecmp(r->to.c_str(), to) == 0 && r->subject == subj && r->thread == thr)
        return 1;
  auto* r = new tomail_rule;
  r->group = g;
  r->journal = journal;
  r->user = user;
  r->to = to;
  r->subject = std::move(subj);
  r->thread = std::move(thr);
  r->sender = lower(sender);
  r->from = lower(from);
  r->rcpt = recipient_for(to);
  r->next = chains[g];
  chains[g] = r;
  rule_count++;
  return 1;
}

// Takes out every journal rule of the group for the address, whatever its subject or thread. The
// size test covers groups made since the chains last grew.
void tomail_rule_remove(const char* group, const char* to) {
  int g = group_find(group);
  if (g < 0 || g >= static_cast<int>(chains.size())) return;
  // p points at the link that leads to the rule, so the head of a chain needs no case of its own.
  // After a removal p stays where it is, because that link already leads to the next rule.
  for (tomail_rule** p = &chains[g]; *p;) {
    tomail_rule* r = *p;
    if (r->journal && lib_strcasecmp(r->to.c_str(), to) == 0) {
      *p = r->next;
      // The recipient record stays even at zero references, and a later rule for the address finds
      // it again.
      r->rcpt->refs--;
      delete r;
      rule_count--;
    } else {
      p = &r->next;
    }
  }
}

void tomail_rules_free() {
  // head is a reference into the vector, so each chain is left null and the vector keeps its size.
  for (tomail_rule*& head : chains) {
    while (head) {
      tomail_rule* r = head;
      head = r->next;
      r->rcpt->refs--;
      delete r;
    }
  }
  rule_count = 0;
}

// The counts belong to a rule, not to an address: someone with rules in three groups has three
// separate allowances.
void tomail_limits_reset() {
  for (tomail_rule* head : chains)
    for (tomail_rule* r = head; r; r = r->next) r->items_today = r->bytes_today = 0;
}

char* dots_to_dashes(char* text) {
  for (char* p = text; *p; p++)
    if (*p == '.') *p = '-';
  return text;
}

// Does not undo dots_to_dashes for a name that had dashes already: "alt.sci-fi" becomes
// "alt-sci-fi" and comes back as "alt.sci.fi".
char* dashes_to_dots(char* text) {
  for (char* p = text; *p; p++)
    if (*p == '-') *p = '.';
  return text;
}

void tomail_conf_parse(const char* text) {
  char line[LINE_MAX];
  strncpy0(line, text, sizeof line - 1);
  char* w[110];
  int n = lib_split_args(line, w, 105);
  std::string group, to, strip, sender, from, subject, thread, pattern;
  bool todash = false;
  struct keyword {
    const char* name;
    std::string* value;
  };
  const keyword keys[] = {{"group", &group},   {"groups", &group}, {"to", &to},
                          {"strip", &strip},   {"sender", &sender}, {"from", &from},
                          {"subject", &subject}, {"thread", &thread}};
  // Settings are three words, name, "=" and value, and the value is taken from i + 2 without a
  // look at the middle word. todash stands alone.
  for (int i = 0; i < n; i++) {
    if (std::strcmp(w[i], "todash") == 0) {
      todash = true;
      continue;
    }
    const keyword* k = nullptr;
    for (const keyword& c : keys)
      if (std::strcmp(w[i], c.name) == 0) k = &c;
    // Only this one word is skipped, so the "=" and the value after an unknown name are reported
    // as unknown settings too. A missing value, below, drops the whole line.
    if (!k) {
      emsg("Unknown setting in tomail.conf (%s)\n", w[i]);
      continue;
    }
    if (i + 2 >= n) {
      emsg("Parameters missing in tomail.conf %s\n", w[i]);
      return;
    }
    *k->value = std::string(w[i + 2]).substr(0, 599);
    i += 2;
  }
  // It is the '*' that makes the value a pattern; without one it is looked up as a single group
  // name.
  if (group.find('*') != std::string::npos) {
    pattern = group;
    group.clear();
  }
  if (!pattern.empty()) {
    // The pattern is worked out against the groups of this moment, one rule a group. A group made
    // later gets its rule when tomail_init next reads the file.
    int count = group_count();
    for (int g = 0; g < count; g++) {
      const char* lc = group_name_lc(g);
      if (!*lc || !match_list(pattern.c_str(), lc)) continue;
      char name[201];
      strncpy0(name, lc, 200);
      const char* tail = name;
      // The prefix is compared with the lower-cased group name, so strip has to be in lower case
      // to take effect.
      if (!strip.empty() && std::strncmp(name, strip.c_str(), strip.size()) == 0)
        tail = name + strip.size();
      char shown[201];
      strncpy0(shown, tail, 200);
      if (todash) dots_to_dashes(shown);
      char rcpt[402];
      // With group = comp.*, strip = comp., todash and to = @host, the group comp.lang.c is cut to
      // "lang.c", turned into "lang-c" and mailed to "lang-c@host".
      std::snprintf(rcpt, sizeof rcpt, "%.200s%.200s", shown, to.c_str());
      tomail_rule_add("nobody", lc, rcpt, subject.c_str(), thread.c_str(), 0, sender.c_str(),
                      from.c_str());
    }
  } else if (!group.empty() && !to.empty()) {
    // For a single group the address is used as it stands; strip and todash have no part in it.
    tomail_rule_add("nobody", group.c_str(), to.c_str(), subject.c_str(), thread.c_str(), 0,
                    sender.c_str(), from.c_str());
  }
}

// ---- Start, check, journal -----------------------------------------------------------

void tomail_init() {
  if (!init_done) {
    init_done = true;
    // The journal is compacted only by the first call; a reload after a change of tomail.conf just
    // reads the files again.
    tomail_rewrite();
    start_time = clock_now();
  }
  tomail_send_reset();
  imsg("tomail_init called, rules reset %d\n", rule_count);
  tomail_rules_free();
  // The journal's rules were freed along with the rest, so it is replayed from the top by the next
  // tomail_journal_read, not by this function.
  journal_offset = 0;
  tomail_conf_read();
  imsg("tomail_init called, rules reset, config read %d\n", rule_count);
}

void tomail_reset_all() {
  tomail_rules_free();
  chains.clear();
  chains_made = false;
  rule_count = 0;
  mails_queued = 0;
  start_time = 0;
  conf_mtime = -1;
  journal_offset = 0;
  last_reset = 0;
  match_calls = 0;
  // The next tomail_init then acts as the first one again and compacts the journal.
  init_done = false;
  tomail_send_reset();
}

void tomail_journal_read() {
  FILE* f = xfopen(work_path("tomail.dat"), "rb");
  if (!f) return;
  if (std::fseek(f, journal_offset, SEEK_SET) == 0) {
    char line[LINE_MAX];
    while (std::fgets(line, sizeof line, f)) tomail_journal_line(line);
    // Reading has stopped at the end of the file, so the next call starts with whatever is
    // appended after this point.
    journal_offset = std::ftell(f);
  }
  xfclose(f);
}

void tomail_check() {
  if (config_bool(cfg::DISKIO_MIN) || is_reader()) return;
  // Done even while a link is open, so new and deleted rules do not have to wait for the sending
  // to finish.
  tomail_journal_read();
  time_t t = clock_now();
  // The limits age whether or not a link is open: held rules queue
  // nothing, so a link may never open again.
  if (t - last_reset > DAY) {
    imsg("tomail: Aging tomail user limits\n");
    last_reset = t;
    tomail_limits_reset();
  }
  tomail_link* link = tomail_link_get();
  if (link->state != 0) {
    // Over 300 seconds without activity ends the link. Nothing else happens in this call; a new
    // link can only be started by a later one.
    if (t - link->activity > LINK_IDLE) tomail_link_drop();
    return;
  }
  // Reached only without a link, since tomail_init frees all rules and resets the sending side.
  // Any difference counts, so putting back an older file also reloads it.
  if (file_mtime_err(config_path("tomail.conf")) != conf_mtime) {
    imsg("tomail: Reload as tomail.conf date changed\n");
    tomail_init();
  }
  if (tomail_rotate()) tomail_start();
}

void tomail_rewrite() {
  imsg("tomail: rewrite starts\n");
  std::vector<list_entry> list;
  // Without a journal there is nothing to compact. The filter takes every line, so what is written
  // below is one add line for each rule that still holds.
  if (!journal_list(list, [](const char*, const char*) { return true; })) return;
  std::string fresh = work_path("tomail.new");
  FILE* f = xfopen(fresh.c_str(), "w");
  if (!f) {
    filemsg("Could no write tomail.new\n");
    return;
  }
  for (const list_entry& e : list)
    std::fprintf(f, "add\t%ld\t%s\t%s\t%s\t%s\t%s\t\n", e.added, e.user.c_str(), e.group.c_str(),
                 e.to.c_str(), e.subject.c_str(), e.thread.c_str());
  // Until the rename the old journal is untouched, so any failure costs only the compaction.
  // Offsets into the old file mean nothing in the new one, which is why tomail_init sets
  // journal_offset to 0 after this.
  if (std::fflush(f) != 0 || fsync(fileno(f)) != 0) {
    xfclose(f);
    filemsg("Could no write tomail.new\n");
    return;
  }
  xfclose(f);
  std::string dat = work_path("tomail.dat");
  if (std::rename(fresh.c_str(), dat.c_str()) != 0) {
    filemsg("Could no write tomail.new\n");
    return;
  }
  imsg("tomail: rewrite finished\n");
}

// ---- Matching ------------------------------------------------------------------------

int tomail_match(const char* subject, const char* thread, const int* groups, int count,
                 const char* location, long size) {
  // Each call has its own number, stamped on the recipients it meets. An article posted to two
  // groups that both go to one address is therefore queued for it once at most, with no marks to
  // clear afterwards.
  long mark = ++match_calls;
  long max_size = config_num(cfg::TOMAIL_MAX_SIZE);
  // A maximum of 0 or less means no size limit. The result is 0 when the rules were not looked at
  // and 1 otherwise, even if none of them matched.
  if ((max_size > 0 && max_size < size) || !chains_made) return 0;
  long byte_limit = config_num(cfg::TOMAIL_USER_BYTES);
  long item_limit = config_num(cfg::TOMAIL_USER_ITEMS);
  // The lower-cased copies are made only for an article that meets a rule.
  char subj[599], thr[599];
  bool copied = false;
  int chain_count = static_cast<int>(chains.size());
  for (int i = 0; i < count; i++) {
    int g = groups[i];
    // A group made since the chains last grew has no chain yet and so no rules.
    if (g < 0 || g >= chain_count) continue;
    for (tomail_rule* r = chains[g]; r; r = r->next) {
      if (r->rcpt->mark == mark) continue;
      r->rcpt->mark = mark;
      if (!copied) {
        copied = true;
        lib_lower(strncpy0(subj, subject ? subject : "", 598));
        lib_lower(strncpy0(thr, thread ? thread : "", 598));
      }
      // An empty subject in the rule matches everything; otherwise it may stand anywhere in the
      // article's subject. The thread below is handled alike.
      if (!r->subject.empty() && !mystrstr(subj, r->subject.c_str())) {
        debugmsg("tomail: Subject didn't match (%.90s)\n", r->subject.c_str());
        continue;
      }
      if (!r->thread.empty() && !mystrstr(thr, r->thread.c_str())) {
        debugmsg("tomail: Messageid didn't match (%.90s)\n", r->thread.c_str());
        continue;
      }
      // Tests what was counted before this article: with a limit of 1000000 and 990000 used, an
      // article of 50000 is still queued, and the next is refused at 1040000.
      if (r->bytes_today > byte_limit) {
        imsg("Not sending item to (%.80s) daily tomail_user_bytes exceeded (%ld)\n",
             r->to.c_str(), r->bytes_today);
        continue;
      }
      if (r->items_today > item_limit) {
        imsg("Not sending item to (%.80s) daily tomail_user_items exceeded (%ld)\n",
             r->to.c_str(), r->items_today);
        continue;
      }
      // Counted when the article is queued, so one that later fails to be sent has still used up
      // the allowance.
      r->bytes_today += size;
      r->items_today++;
      tomail_queue(r, location);
      mails_queued++;
    }
  }
  // One flush for the whole article, after all its groups. copied tells that at least one rule was
  // met, not that something was queued.
  if (copied) tomail_add_flush();
  return 1;
}

// ---- XTOMAIL ---------------------------------------------------------------------------

int tomail_show(const char* group, const char* to, const char* user, string_object* reply) {
  std::vector<list_entry> list;
  auto keep = [&](const char* g, const char* rcpt) {
    // An empty value sets no filter. The address has to match in the same case, while the group
    // may be a pattern.
    return (!*to || std::strcmp(rcpt, to) == 0) && (!*group || match_list(group, g));
  };
  if (!journal_list(list, keep)) {
    str_append(reply, ".\r\n");
    return 0;
  }
  for (const list_entry& e : list)
    if (!user || e.user == user)
    str_printf(reply, "\t%ld\t%s\t%s\t%s\t%s\t%s\t\n", e.added, e.user.c_str(), e.group.c_str(),
               e.to.c_str(), e.subject.c_str(), e.thread.c_str());
  str_append(reply, ".\r\n");
  return 1;
}

int tomail_command(const char* text, const char* user, string_object* reply) {
  if (!config_bool(cfg::TOMAIL)) {
    str_append(reply, "500 you must set tomail true in torva.conf\r\n");
    return 1;
  }
  std::string copy = text;
  std::vector<char*> w(copy.size() / 2 + 8);
  // The limit passed is the smaller of 104 and the room in the vector, so a short command cannot
  // be split into more words than there are places for.
  int n = lib_split_args(copy.data(), w.data(), std::min<int>(104, static_cast<int>(w.size())));
  bool add = false, del = false, show = false;
  std::string group, to, thread, subject, code;
  struct keyword {
    const char* name;
    std::string* value;
  };
  const keyword keys[] = {{"group", &group},     {"to", &to},         {"thread", &thread},
                          {"subject", &subject}, {"confirm", &code}};
  for (int i = 0; i < n; i++) {
    // The dispatcher takes the word in any case.
    if (i == 0 && lib_strcasecmp(w[i], "xtomail") == 0) continue;
    if (std::strcmp(w[i], "add") == 0) {
      add = true;
      continue;
    }
    if (std::strcmp(w[i], "del") == 0) {
      del = true;
      continue;
    }
    if (std::strcmp(w[i], "show") == 0) {
      show = true;
      continue;
    }
    const keyword* k = nullptr;
    for (const keyword& c : keys)
      if (std::strcmp(w[i], c.name) == 0) k = &c;
    // Stricter than tomail.conf: one unknown word refuses the whole command, and nothing has been
    // written by then.
    if (!k) {
      str_printf(reply, "500 Invalid parameter (%.300s)\r\n", w[i]);
      return 0;
    }
    if (i + 2 >= n) {
      str_printf(reply, "500 Parameters missing for %.300s\r\n", w[i]);
      return 0;
    }
    *k->value = std::string(w[i + 2]).substr(0, 599);
    i += 2;
  }
  // Rules name users and their addresses: each reader sees its own.
  if (!*user) {
    str_append(reply, "500 User must be logged in to use this command\r\n");
    return 0;
  }
  // show comes before everything else, and a confirm code counts only without add or del. Neither
  // goes through bad_value, which is for values about to be stored.
  if (show) return tomail_show(group.c_str(), to.c_str(), user, reply);
  if (!code.empty() && !add && !del) return wait_confirm(user, code.c_str(), reply);
  if (!add && !del) return 1;
  // Values go into a tab-separated journal and an SMTP envelope.
  if (const char* bad = bad_value(group.c_str(), to.c_str(), subject.c_str(), thread.c_str())) {
    str_printf(reply, "500 Invalid parameter (%.300s)\r\n", bad);
    return 0;
  }
  if (add)
    return tomail_journal_add(user, group.c_str(), to.c_str(), subject.c_str(), thread.c_str(),
                              reply);
  return tomail_journal_del(user, group.c_str(), to.c_str(), reply);
}

// ---- Status -----------------------------------------------------------------------------

const char* tomail_status() {
  // The text is overwritten by the next call, so a caller that wants to keep it must copy it.
  static char text[200];
  if (rule_count == 0) return "";
  long secs = long(clock_now() - start_time);
  // Keeps the division below from a zero or negative time, in the first second or after the clock
  // was set back.
  if (secs <= 0) secs = 1;
  std::snprintf(text, sizeof text, "Tomail: %d rules, %ld que'd, %ld tried, %ld sentok %2.2gk/s\r\n",
                rule_count, mails_queued, tomail_tried(), tomail_sent(),
                double(tomail_sent()) / double(secs));
  return text;
}

void show_tomail(int ch) {
  char line[1200];
  for (tomail_rule* head : chains)
    for (tomail_rule* r = head; r; r = r->next) {
      // Lists tomail.conf rules as well, under the user "nobody". Bytes are shown in whole
      // thousands, so 2500 appears as 2k.
      std::snprintf(line, sizeof line, "  %s %s %s %ld %ldk\r\n", r->user.c_str(), r->to.c_str(),
                    group_name(r->group), r->items_today, r->bytes_today / 1000);
      chan_puts(ch, line);
    }
}
