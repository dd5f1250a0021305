// Moderated groups and posting-feed files.
#include "server/post_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>

#include "feeds/feed.h"
#include "feeds/feed_queue.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_mail.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "lib/wildmat.h"
#include "mail/confirm.h"
#include "newsdb/item_header.h"
#include "server/post_local.h"
#include "store/group_access.h"
#include "store/match_list.h"

namespace {

constexpr int CLEAN_ABOVE = 500;    // a first number above this clears old files
constexpr int CLEAN_MAX = 90000;    // numbers looked at by the clean-up
constexpr int WRITE_CHUNK = 100;    // bytes per write of a local post file
constexpr int LINE_WORDS = 85;
constexpr int ADDRESS_MAX = 599;
constexpr time_t STALE_AGE = 86400;  // an unqueued local post file older than this is left over

struct file_state {
  int last = 0;          // number used by the last post_to_file
  bool cleaned = false;  // the clean-up has run in this process
};

// Lives in memory only, so each process runs the clean-up at most once until post_file_reset
// clears the flag.
file_state fs;

// Numbers of local post files that some queue file of a feed still names
// ("#local:N"), so the clean-up keeps them.
std::unordered_set<int> queued_numbers() {
  std::unordered_set<int> numbers;
  // Run before the walk over the feed records, since the loop finds queue files only through them;
  // a feed left out here would lose its queued posts to the clean-up.
  feed_sync();
  static constexpr const char* suffixes[] = {".feed", ".send", ".reque", ".sending"};
  for (int i = 0; i < feed_count(); i++) {
    const feed_record* f = feed_get(i);
    if (!f) continue;
    for (const char* suffix : suffixes) {
      // A feed need not have all four files; one that cannot be opened adds no numbers.
      FILE* in = std::fopen(site_file_name(f->site.c_str(), suffix), "r");
      if (!in) continue;
      char line[1200];
      while (std::fgets(line, sizeof line, in)) {
        // The searched text is 8 characters long with its leading space, so at[8] is the first
        // digit: a line holding " #local:37" adds 37. A mark without a digit after it is ignored,
        // as lib_atoi would otherwise yield a number that no queue named.
        const char* at = std::strstr(line, " #local:");
        if (at && lib_isdigit(at[8])) numbers.insert(lib_atoi(at + 8));
      }
      std::fclose(in);
    }
  }
  return numbers;
}

// Deletes the old local post files below n that no queue names any more.
void clean_up(int n) {
  // Set before the work, so take_number asks for this costly pass just once in a process however
  // far the numbers climb again.
  fs.cleaned = true;
  if (n > CLEAN_MAX) n = CLEAN_MAX;
  std::unordered_set<int> keep = queued_numbers();
  imsg_flush("Clearing local*.itm files %d\n", n);
  // Tries every number below n whether or not its file exists. With n = 501 that is 0..500; with n
  // = 95000 the cap leaves 90000 and above untouched.
  for (int i = 0; i < n; i++)
    if (!keep.count(i)) file_delete(post_file_path(i));
  imsg_flush("Clearing local*.itm files %d finished\n", n);
}

// The number of a local post file name "local_N.itm", -1 for another name.
int post_file_number(const char* name) {
  // At least one digit is required after the prefix, and the rest must be exactly ".itm":
  // "local_12.itm" gives 12, while "local_.itm" and "local_12.itm.bak" give -1.
  if (std::strncmp(name, "local_", 6) != 0 || !lib_isdigit(name[6])) return -1;
  const char* p = name + 6;
  while (lib_isdigit(*p)) p++;
  return std::strcmp(p, ".itm") == 0 ? lib_atoi(name + 6) : -1;
}

// Reads local.cnt (0 when missing) and takes the next number whose file
// does not exist, so a number still queued is never reused; local.cnt then
// holds the number after it.
int take_number() {
  char counter[1300];
  strncpy0(counter, work_path("local.cnt"), sizeof counter - 1);
  int n = 0;
  if (FILE* in = std::fopen(counter, "r")) {
    char line[40] = "";
    if (std::fgets(line, sizeof line, in)) n = lib_atoi(line);
    std::fclose(in);
  }
  if (n < 0) n = 0;
  // A counter of 500 does not trigger the clean-up, 501 does. Numbering then restarts at 1, and
  // the search below steps over files that were kept: if local_1.itm is still queued and
  // local_2.itm is gone, 2 is taken and the counter file gets 3.
  if (n > CLEAN_ABOVE && !fs.cleaned) {
    clean_up(n);
    n = 1;
  }
  while (file_exists(post_file_path(n))) n++;
  string_object* text = str_new();
  str_printf(text, "%d\n", n + 1);
  str_save_file(text, counter);  // unwritable: the numbers still skip existing files
  str_free(text);
  return n;
}

}  // namespace

// Returns the address of the first line in moderators.conf whose pattern matches the group, or the
// configured manager when none does. Order in that file therefore matters: a broad pattern above a
// narrow one hides it. The result is static text, overwritten by the next call.
const char* moderator_address(const char* group) {
  static char address[ADDRESS_MAX + 1];
  strncpy0(address, config_str(cfg::MANAGER), ADDRESS_MAX);
  string_array* lines = sary_new();
  sary_load(lines, config_path("moderators.conf"));
  for (int i = 0; i < sary_count(lines); i++) {
    char line[200];
    strncpy0(line, sary_get(lines, i), sizeof line - 1);
    // Lowers the whole line, so the address is returned in lower case along with the pattern.
    lib_lower(line);
    pattern_list_tidy(line);
    char* words[LINE_WORDS];
    int n = lib_tokenize(line, words, ": \t\r\n", LINE_WORDS);
    // A usable line is exactly a pattern and an address. The count is tested first because a blank
    // line leaves words[0] unset.
    if (n != 2 || words[0][0] == '#') continue;
    if (match_list(words[0], group)) {
      strncpy0(address, words[1], ADDRESS_MAX);
      break;
    }
  }
  sary_free(lines);
  return address;
}

// Fills the group name, dots turned to dashes, into the first "%s" of the moderator's address:
// "mod-%s" for comp.lang.c becomes "mod-comp-lang-c". An address without "%s" is used as it
// stands.
const char* moderator_recipient(const char* group) {
  static char recipient[ADDRESS_MAX + 1];
  char dashed[ADDRESS_MAX + 1];
  strncpy0(dashed, group, ADDRESS_MAX);
  for (char* p = dashed; *p; p++)
    if (*p == '.') *p = '-';
  const char* tmpl = moderator_address(group);
  const char* at = std::strstr(tmpl, "%s");
  if (!at) {
    strncpy0(recipient, tmpl, ADDRESS_MAX);
    return recipient;
  }
  // Built by hand: the template is never a format string.
  std::string text(tmpl, size_t(at - tmpl));
  text += dashed;
  text += at + 2;
  strncpy0(recipient, text.c_str(), ADDRESS_MAX);
  return recipient;
}

// Sends through the mail feed's queue when there is one, otherwise mails the scratch file
// directly. Returns 1 when queued or mailed, 0 with the reason left in post_error.
int post_moderator_mail(string_object* article) {
  const char* group = group_name(post_ctx().mod_group);
  char recipient[ADDRESS_MAX + 1];
  strncpy0(recipient, moderator_recipient(group), ADDRESS_MAX);
  char scratch[1300];
  strncpy0(scratch, work_path("postmod.tmp"), sizeof scratch - 1);
  // Removed first, so a save that fails cannot leave an earlier post's text to be mailed to this
  // moderator.
  file_delete(scratch);
  str_save_file(article, scratch);
  char subject[101];
  strncpy0(subject, item_header(article, "Subject:"), 100);
  wmsg("post: Mail file to {%s} subj {%s} \n", recipient, subject);
  if (feed_has_smtp()) return post_to_file(article, recipient, 1);
  // Cleared so that any text found after a failure comes from this mail attempt and not from an
  // earlier error.
  post_error_set("");
  if (!mail_file(recipient, subject, scratch)) {
    // The poster is told why, not sent to a log it cannot read.
    std::string why = post_error();
    post_error_set(why.empty() ? "moderated group, mail to its moderator failed"
                               : ("moderated group, mail to its moderator failed: " + why).c_str());
    return 0;
  }
  tell_user(article, nullptr, "Mailed to moderator");
  return 1;
}

// Writes the article under a fresh number, then queues that number with the feeds. The file comes
// first so that a queue entry does not name a file still to be written. A null recipient adds no
// "To:" line.
int post_to_file(string_object* article, const char* recipient, int smtp) {
  const int n = take_number();
  fs.last = n;
  char path[1300];
  // Copied because post_file_path returns one static buffer, which its next call overwrites.
  strncpy0(path, post_file_path(n), sizeof path - 1);
  createdir(path);
  debugmsg("post: Posting item to file Length %d \n", str_len(article));
  // Zeroed so that a failure which sets no errno is reported without a stale reason; it is saved
  // right after the write because the logging call may change it.
  errno = 0;
  if (!post_file_write(article, path, recipient)) {
    int why = errno;
    emsg("post: Unable to write article file %s: %s\n", path, std::strerror(why));
    std::string text = "cannot write the local post file";
    if (why) text += std::string(": ") + std::strerror(why);
    post_error_set(text.c_str());
    return 0;
  }
  char location[40];
  // The same mark that queued_numbers searches for; changing its form here alone would make both
  // clean-ups treat queued posts as left over.
  std::snprintf(location, sizeof location, "#local:%d", n);
  if (!feed_queue_local(location, smtp)) {
    // Nothing would ever send or remove it.
    file_delete(path);
    post_error_set(smtp ? "no mail feed to send it to" : "no posting feed to send it to");
    return 0;
  }
  return 1;
}

// Goes by the directory listing and file age, unlike clean_up, which goes by number alone.
void post_files_clean() {
  std::unordered_set<int> keep = queued_numbers();
  string_array* names = sary_new();
  read_dir_matching(names, work_path(""), "local_*.itm");
  time_t old = now() - STALE_AGE;
  for (int i = 0; i < sary_count(names); i++) {
    int n = post_file_number(sary_get(names, i));
    if (n < 0 || keep.count(n)) continue;
    const char* path = post_file_path(n);
    time_t changed = file_mtime_err(path);
    // A file younger than a day stays even when unqueued, since post_to_file may have written it
    // and not queued it yet. A negative time means the age is unknown, so that file stays too.
    if (changed < 0 || changed > old) continue;
    imsg("Remove old file %s\n", path);
    file_delete(path);
  }
  sary_free(names);
}

const char* post_file_path(int n) {
  static char path[1300];
  char name[40];
  std::snprintf(name, sizeof name, "local_%d.itm", n);
  strncpy0(path, work_path(name), sizeof path - 1);
  return path;
}

// Returns 1 only when every byte was written and the file closed without error.
int post_file_write(const string_object* article, const char* path, const char* recipient) {
  FILE* out = std::fopen(path, "wb");
  if (!out) return 0;
  bool ok = true;
  if (recipient) {
    // A recipient can never end the line early and add header lines.
    std::string to = "To: ";
    for (const char* p = recipient; *p; p++)
      if (*p != '\r' && *p != '\n') to += *p;
    to += "\r\n";
    ok = std::fwrite(to.data(), 1, to.size(), out) == to.size();
  }
  const char* p = str_data(article);
  long left = str_len(article);
  // Works through the article in steps of 100 bytes, so 250 bytes go out as 100, 100 and 50; the
  // first short write ends the loop.
  while (ok && left > 0) {
    long chunk = left < WRITE_CHUNK ? left : WRITE_CHUNK;
    debugmsg("post: Writing buffer %ld bytes \n", chunk);
    ok = std::fwrite(p, 1, size_t(chunk), out) == size_t(chunk);
    p += chunk;
    left -= chunk;
  }
  // Closing flushes buffered bytes, so a full disk may show up only here.
  if (std::fclose(out) != 0) ok = false;
  return ok ? 1 : 0;
}

int post_file_remove(int n) {
  file_delete(post_file_path(n));
  return 1;
}

// The returned text belongs to this function and is reused by the next call, so callers must not
// free it or keep it across calls. Null when the file cannot be read.
string_object* post_file_load(int n) {
  static string_object* text = str_new();
  const char* path = post_file_path(n);
  if (!str_load_file(text, path)) {
    filemsg("Can't read {%s} \n", path);
    return nullptr;
  }
  return text;
}

// Builds a complete message, headers, explanation and the blocked article, in the scratch file
// that post_moderator_mail also uses, then mails it to the manager. It does nothing when reports
// are switched off or the scratch file cannot be opened.
void spam_report_mail(string_object* article) {
  if (config_bool(cfg::SPAM_NOREPORT)) return;
  const char* manager = config_str(cfg::MANAGER);
  imsg("Reporting Spammer to %s\n", manager);
  char scratch[1300];
  strncpy0(scratch, work_path("postmod.tmp"), sizeof scratch - 1);
  FILE* out = std::fopen(scratch, "w");
  if (!out) return;
  imsg("Reporting Spammer2 to %s\n", manager);
  const char* from = config_str(cfg::FROM);
  char subject[200];
  // At most 80 characters of the poster's "From:" text are taken, which keeps the subject within
  // its buffer.
  std::snprintf(subject, sizeof subject, "Local Spammers post blocked %.80s\n",
                item_header(article, "From:"));
  std::fprintf(out, "From: %s\n", *from ? from : manager);
  std::fprintf(out, "To: %s\n", manager);
  std::fprintf(out, "Date: %s\n", date_text_day());
  std::fprintf(out, "Subject: %s\n", subject);
  std::fprintf(out, "\n");
  std::fprintf(out, "The following LOCAL POST was blocked by the spam rules\n");
  std::fprintf(out, "You either have a local spammer who needs to be found\n");
  std::fprintf(out, "Or your spam rules, filter.dat etc may need adjusting \n");
  std::fprintf(out, "Examine torva.in and torva.log for more details\n");
  std::fprintf(out, "%s\n", msg_reason());
  std::fprintf(out, "Set spam_noreport true in torva.conf to stop these emails\n");
  std::fprintf(out, "\n");
  // Written by length instead of as a string, so a NUL byte inside the article does not cut the
  // report short.
  std::fwrite(str_data(article), 1, size_t(str_len(article)), out);
  std::fclose(out);
  mail_file(manager, subject, scratch);
  imsg("Reporting Spammer3 to %s\n", manager);
}

// Touches memory only: local.cnt and the post files stay, and the clean-up may run again.
void post_file_reset() { fs = file_state{}; }
