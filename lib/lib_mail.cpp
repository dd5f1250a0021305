/*
 * Composes a mail in memory from a few header lines and a text file, writes it to one fixed work
 * file and has mail_file read that back and pass it to post_to_file. Since the work file is
 * reused, each lib_mail call replaces the message of the call before. The port getters only read
 * the configuration.
 */
#include "lib/lib_mail.h"

#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msgid.h"
#include "lib/str.h"

namespace {

// Serves both as the limit lib_mail checks and as the size of the cleaned copies, so an accepted
// argument is never cut by header_value.
constexpr size_t MAIL_ARG_MAX = 200;

// A header value with CR and LF removed (static buffer per caller).
void header_value(char (&out)[MAIL_ARG_MAX + 1], const char* text) {
  size_t n = 0;
  // CR and LF are dropped, not replaced: "a\r\nb" becomes "ab". The bound counts kept characters
  // and leaves room for the NUL.
  for (const char* p = text; *p && n < MAIL_ARG_MAX; p++)
    if (*p != '\r' && *p != '\n') out[n++] = *p;
  out[n] = 0;
}

}  // namespace

int lib_mail(const char* to, const char* subject, const char* file) {
  if (std::strlen(to) > MAIL_ARG_MAX) {
    emsg("lib_mail To too long \n");
    return 0;
  }
  if (std::strlen(subject) > MAIL_ARG_MAX) {
    emsg("lib_mail subj too long \n");
    return 0;
  }
  if (std::strlen(file) > MAIL_ARG_MAX) {
    emsg("lib_mail fname too long \n");
    return 0;
  }
  string_object* body = str_new();
  if (!str_load_file(body, file)) {
    str_free(body);
    return 0;
  }
  char from[600];
  const char* configured = config_str(cfg::MAIL_FROM);
  if (*configured) {
    strncpy0(from, configured, sizeof from - 1);
  } else {
    std::snprintf(from, sizeof from, "torva@%s", config_str(cfg::MYNAME));
    lib_lower(from);
  }
  char clean_to[MAIL_ARG_MAX + 1];
  char clean_subject[MAIL_ARG_MAX + 1];
  header_value(clean_to, to);
  header_value(clean_subject, subject);

  string_object* message = str_new();
  str_printf(message, "From: %s\r\n", from);
  str_printf(message, "Subject: %s\r\n", clean_subject);
  str_printf(message, "To: %s\r\n", clean_to);
  str_printf(message, "Message-ID: %s\r\n", make_message_id());
  str_append(message, "\r\n");
  str_append_str(message, body);
  str_free(body);

  char report[1300];
  strncpy0(report, work_path("report2.tmp"), sizeof report - 1);
  file_delete(report);
  int saved = str_save_file(message, report);
  str_free(message);
  if (!saved) {
    emsg("Error writing %s \n", report);
    return 0;
  }
  if (!mail_file(clean_to, clean_subject, report)) {
    emsg("torva: Failed to email msg to manager\n");
    return 0;
  }
  return 1;
}

int mail_file(const char* recipient, const char*, const char* file) {
  string_object* text = str_new();
  // A file that cannot be read posts nothing, and the text is freed either way.
  int ok = str_load_file(text, file) && post_to_file(text, recipient, 1);
  str_free(text);
  return ok;
}

int mail_file_manager(const char* subject, const char* file) {
  return mail_file(nullptr, subject, file);
}

int smtp_port() {
  long port = config_num(cfg::SMTP_PORT);
  // Values outside 1 to 65535 fall back to the default, so 0 and 70000 both give 25.
  return port > 0 && port < 65536 ? int(port) : 25;
}

int pop_port() {
  long port = config_num(cfg::POP_PORT);
  return port > 0 && port < 65536 ? int(port) : 110;
}
