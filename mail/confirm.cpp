// Posting confirmations: the mail and header helpers of the feed runs.
#include "mail/confirm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "control/control.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_mail.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/str.h"
#include "newsdb/item_header.h"
#include "store/group_access.h"
#include "store/match_list.h"

namespace {

constexpr int ADDRESS_MAX = 599;
constexpr int WORDS_MAX = 200;

// The address form of a word: as it is when it opens with "<", else
// bracketed.
const char* bracketed(char* out, size_t size, const char* word) {
  if (word[0] == '<')
    std::snprintf(out, size, "%s", word);
  else
    std::snprintf(out, size, "<%s>", word);
  return out;
}

}  // namespace

// Finds the address in two passes, so a word that opens with "<" wins over an earlier one that
// merely holds "@": "a@b <c@d>" gives "<c@d>", while "Joe joe@x" gives "<joe@x>". Null or a text
// without an address gives "<>". A found address sits in a static buffer that the next call
// overwrites.
const char* mail_address(const char* text) {
  static char out[ADDRESS_MAX + 1];
  char copy[ADDRESS_MAX + 1];
  strncpy0(copy, text ? text : "", ADDRESS_MAX);
  char* words[WORDS_MAX];
  int n = lib_tokenize(copy, words, " \t\r\n", WORDS_MAX);
  for (int i = 0; i < n; i++)
    if (words[i][0] == '<') return bracketed(out, sizeof out, words[i]);
  for (int i = 0; i < n; i++)
    if (std::strchr(words[i], '@')) return bracketed(out, sizeof out, words[i]);
  return "<>";
}

// Recipients count from 0 and words without "@" are skipped: in "a@x, Bob, b@y" n = 1 gives
// "<b@y>". Past the last one the result is "", so a caller can count n up until then. The static
// buffer is separate from mail_address's, so one result of each can be held together.
const char* mail_rcpt_n(int n, const char* to) {
  static char out[ADDRESS_MAX + 1];
  char copy[ADDRESS_MAX + 1];
  strncpy0(copy, to ? to : "", ADDRESS_MAX);
  char* words[WORDS_MAX];
  int count = lib_tokenize(copy, words, ", \t\r\n", WORDS_MAX);
  int seen = 0;
  for (int i = 0; i < count; i++) {
    if (!std::strchr(words[i], '@')) continue;
    if (seen++ == n) return bracketed(out, sizeof out, words[i]);
  }
  return "";
}

// Removes the first line that begins with name, its CR LF included. The comparison is
// case-sensitive and by prefix, so the name should bring its colon. The scan ends at the blank
// line, which keeps a body behind the head untouched.
void header_remove(string_object* head, const char* name) {
  const size_t name_length = std::strlen(name);
  if (name_length == 0) return;
  std::string_view text = str_view(head);
  size_t at = 0;  // the start of a line: 0, or right after a CR LF
  while (at < text.size()) {
    if (text.compare(at, 2, "\r\n") == 0) return;  // the head ends here
    size_t end = text.find("\r\n", at);
    size_t next = end == std::string_view::npos ? text.size() : end + 2;
    if (text.compare(at, name_length, name) == 0) {
      // The view points into head's own bytes, so what follows the line is copied out before head
      // is truncated and appended to.
      std::string rest(text.substr(next));
      str_truncate(head, long(at));
      str_append_bytes(head, rest.data(), long(rest.size()));
      return;
    }
    at = next;
  }
}

namespace {

constexpr int CONFIRM_FIELD_MAX = 200;

void mail_appendf(string_object* mail, const char* format, ...) __attribute__((format(printf, 2, 3)));
void mail_appendf(string_object* mail, const char* format, ...) {
  char text[4000];
  va_list ap;
  va_start(ap, format);
  // Text beyond 3999 bytes is cut here, so content of unbounded length goes through the str_append
  // calls instead.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  str_append(mail, text);
}

// The parts of a Path: value.
int path_parts(const char* path) {
  // Counts the starts of words, so a run of separators counts once: "a!b!not-for-mail" has 3 parts
  // and an empty value 0.
  int n = 0;
  bool in_word = false;
  for (const char* p = path; *p; ++p) {
    bool sep = std::strchr("!, \t\r\n", *p) != nullptr;
    if (!sep && !in_word) n++;
    in_word = !sep;
  }
  return n;
}

// A work-area text file with CR LF line ends appended; false when missing.
bool append_text_file(string_object* mail, const char* name) {
  std::FILE* f = std::fopen(work_path(name), "r");
  if (!f) return false;
  char line[2000];
  while (std::fgets(line, sizeof line, f)) {
    size_t n = std::strcspn(line, "\r\n");
    str_append_bytes(mail, line, long(n));
    // A line longer than the buffer arrives in pieces. Only the piece that held the line end, or
    // the last one of the file, gets a CR LF, so long lines are not split.
    if (line[n] || std::feof(f)) str_append(mail, "\r\n");
  }
  std::fclose(f);
  return true;
}

}  // namespace

// Mails the poster whether the upstream site took the post. Nothing is sent without a usable
// CONFIRM pattern or a head, when the path has four or more parts, when the poster is our own
// sender address, or when the pattern does not match the poster.
void tell_user(string_object* head, string_object* body, const char* status) {
  char wild[600];
  strncpy0(wild, config_str(cfg::CONFIRM), sizeof wild - 1);
  lib_lower(wild);
  if (!*wild) return;
  // A short pattern is taken for a slip, but "*" (every poster) is meant.
  if (std::strlen(wild) < 3 && std::strcmp(wild, "*") != 0) {
    emsg("Confirm setting must be at least 3 characters long {%s}\n", wild);
    return;
  }
  if (!head) return;
  char path[CONFIRM_FIELD_MAX + 1];
  strncpy0(path, item_header(head, "Path:"), CONFIRM_FIELD_MAX);
  int parts = path_parts(path);
  if (parts >= 4) {
    emsg("Confirm not sent as path suggests the post is not local %d\n", parts);
    return;
  }
  char poster[CONFIRM_FIELD_MAX + 1];
  strncpy0(poster, item_header(head, "Reply-To:"), CONFIRM_FIELD_MAX);
  if (!*poster) strncpy0(poster, item_header(head, "From:"), CONFIRM_FIELD_MAX);
  // The pattern and our own address are lower-cased too, so the comparisons below do not depend on
  // letter case.
  lib_lower(poster);
  control_address(poster);

  char sender[600];
  if (*config_str(cfg::MAIL_FROM))
    strncpy0(sender, config_str(cfg::MAIL_FROM), sizeof sender - 1);
  else
    std::snprintf(sender, sizeof sender, "%s@%s", "TORVA", config_str(cfg::MYNAME));
  lib_lower(sender);
  // Compared as a bare address: a MAIL_FROM with a name ("News <news@...>")
  // must still stop our own mails from being confirmed again and again.
  char own[600];
  strncpy0(own, sender, sizeof own - 1);
  control_address(own);
  // strstr finds an empty text in any string, so without the first test an empty own address would
  // stop every confirmation.
  if (*own && std::strstr(poster, own)) {
    imsg("Don't confirm our own messages\n");
    return;
  }
  const char* st = status ? status : "";
  // "240 article posted" and "+OK" count as success, "441 posting failed" as failure. A null or
  // empty status gives 0 from atoi and so is a failure as well.
  bool ok = (std::atoi(st) >= 200 && std::atoi(st) <= 399) || st[0] == '+';
  wmsg("suck: Confirmation %s post to {%s} \n", ok ? "Successful" : "Failed", poster);
  debugmsg("suck: tell_user match {%s} {%s}  \n", wild, poster);
  if (!*poster || !match_list(wild, poster)) {
    wmsg("suck: Confirmation not sent, wild didn't match {%s} \n", poster);
    return;
  }
  char file[1300];
  strncpy0(file, work_path("confirm.tmp"), sizeof file - 1);
  file_delete(file);
  char line[600];
  strncpy0(line, st, sizeof line - 1);
  // The status goes into the Subject line, where a line end would break the header apart.
  line[std::strcspn(line, "\r\n")] = 0;
  char subject[700];
  std::snprintf(subject, sizeof subject, "News Posting %s {%s}", ok ? "Succeeded" : "Failed", line);

  string_object* mail = str_new();
  mail_appendf(mail, "From: %s\r\nSubject: %s\r\nTo: %s\r\nDate: %s\r\n\r\n", sender, subject,
              poster, date_text_day());
  // A site's own text replaces the whole built-in wording; the status line and the copied head
  // follow in either case.
  if (append_text_file(mail, ok ? "upstream.ok" : "upstream.bad")) {
    mail_appendf(mail, "    %s\r\n", line);
  } else {
    str_append(mail, ok ? "Dear user, your recent usenet post has been successfully sent upstream\r\n"
                        : "Dear user, your recent usenet post was NOT sent upstream\r\n");
    mail_appendf(mail, "The status returned from the upstream site was:\r\n    %s\r\n", line);
    str_append(mail, "A copy of the headers of the posted message follows\r\n\r\n");
    if (!ok) str_append(mail, "Please contact your local news administrator for further advice\r\n\r\n");
  }
  // Some callers hand over the whole article as the head (a post file, a
  // mail): only its head is copied, its body only with CONFIRM_BODY.
  std::string_view text = str_view(head);
  std::string_view rest;
  // The cut at blank + 2 keeps the CR LF of the last header line, and blank + 4 is where the body
  // starts. Without a blank line the whole text counts as head and rest stays empty.
  if (size_t blank = text.find("\r\n\r\n"); blank != std::string_view::npos) {
    rest = text.substr(blank + 4);
    text = text.substr(0, blank + 2);
  }
  str_append_sv(mail, text);
  // Closes the copied head with the blank line that was cut off above.
  str_append(mail, "\r\n");
  if (config_bool(cfg::CONFIRM_BODY)) {
    // A body handed over separately takes precedence over one found behind the head.
    if (body && str_len(body) > 0)
      str_append_str(mail, body);
    else
      str_append_sv(mail, rest);
  }
  if (!str_save_file(mail, file))
    filemsg("Unable to write to %s\n", file);
  else
    mail_file_manager(subject, file);
  str_free(mail);
}

// Writes the group list as gup commands and mails it to GUP_TO. "delete *" has to come before the
// includes, since it would otherwise drop them again. Listed are the groups that are cached, not
// deleted and matched by GUP_MASK; an empty mask lets all of those through.
void gup_generate() {
  char file[1300];
  strncpy0(file, work_path("gupsend.tmp"), sizeof file - 1);
  std::FILE* f = std::fopen(file, "w");
  if (!f) {
    filemsg("Unable to write to %s\n", file);
    return;
  }
  const char* mask = config_str(cfg::GUP_MASK);
  std::fprintf(f, "site %s\ndelete *\n", config_str(cfg::GUP_SITE));
  for (int g = 0, n = group_count(); g < n; ++g) {
    if (isdeleted(g) || !iscached(g)) continue;
    if (*mask && !match_list(mask, group_name(g))) continue;
    std::fprintf(f, "include %s\n", group_name(g));
  }
  // Added as configured, without passing the mask.
  if (*config_str(cfg::GUP_ADD)) std::fprintf(f, "include %s\n", config_str(cfg::GUP_ADD));
  std::fprintf(f, "quit\n\n");
  // Buffered output may reach the disk only at the close, so a write error can first show here; an
  // incomplete list is then not mailed.
  if (std::fclose(f) != 0) {
    filemsg("Unable to write to %s\n", file);
    return;
  }
  imsg("Generated gup file %s, sending to %s\n", file, config_str(cfg::GUP_TO));
  lib_mail(config_str(cfg::GUP_TO), "Group Update (gup) generated by torva", file);
}
