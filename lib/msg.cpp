// Article verdict log and torva.rej.
#include "lib/msg.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"

namespace {

constexpr int VERDICT_SIZE = 2000;  // a formatted verdict text, at most 1999 characters
constexpr int REJ_GENERATIONS = 4;

msg_context context;
FILE* rej_file;  // torva.rej while open

void set_field(char* field, size_t size, const char* text) {
  strncpy0(field, text ? text : "", size - 1);
}

void rej_append(const char* text) {
  char path[300];
  strncpy0(path, log_path("torva.rej"), sizeof path - 1);
  if (!rej_file) rej_file = std::fopen(path, "ae");
  if (!rej_file) {
    filemsg("Could not append to %s\n", path);
    return;
  }
  // The first 19 characters of the clock text: weekday, month, day, time.
  std::fprintf(rej_file, "%.19s reject: %s: %s: %s: %s\n", time_text(), text, context.peer,
               context.group, context.msgid);
}

// One verdict: the text (CR and LF as blanks) in the in line "reject: ..." or
// "ok: ..."; a refusal also becomes the posting error and, with LOG_REJ, a
// torva.rej line. Over-long texts are reported first.
void verdict(bool reject, const char* format, va_list ap) {
  char text[VERDICT_SIZE];
  int n = std::vsnprintf(text, sizeof text, format, ap);
  for (char* p = text; *p; p++)
    if (*p == '\r' || *p == '\n') *p = ' ';
  if (reject && n > 1900) emsg("fatal: msg_reject message too long\n");
  if (!reject && n > 1000) emsg("Fatal: msg_ok is too long \n");
  if (reject) post_error_set(text);
  inmsg("%s: %s: %s: %s: %s\n", reject ? "reject" : "ok", text, context.peer, context.group,
        context.msgid);
  if (reject && config_bool(cfg::LOG_REJ)) rej_append(text);
}

}  // namespace

const char* msg_peer() { return context.peer; }

void msg_set_peer(const char* name) {
  set_field(context.peer, sizeof context.peer, name);
  context.msgid[0] = 0;
  context.group[0] = 0;
}

void msg_set_msgid(const char* id) { set_field(context.msgid, sizeof context.msgid, id); }
void msg_set_group(const char* group) { set_field(context.group, sizeof context.group, group); }
void msg_set_reason(const char* text) { set_field(context.reason, sizeof context.reason, text); }
const char* msg_reason() { return context.reason; }

void msg_reject(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  verdict(true, format, ap);
  va_end(ap);
}

void msg_ok(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  verdict(false, format, ap);
  va_end(ap);
}

void rej_close() {
  if (rej_file) std::fclose(rej_file);
  rej_file = nullptr;
}

void rej_rotate() {
  rej_close();
  char path[300];
  strncpy0(path, log_path("torva.rej"), sizeof path - 1);
  log_shift_generations(path, REJ_GENERATIONS);
}
