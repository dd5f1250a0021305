#include "lib/msgid.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"

namespace {

constexpr int HOST_MAX = 200;

time_t last_time = -1;
int same_second = 0;

// The host name of the first call, kept for the life of the process.
const char* first_myname(char (&kept)[HOST_MAX + 1]) {
  if (!kept[0]) strncpy0(kept, config_str(cfg::MYNAME), HOST_MAX);
  return kept;
}

// The characters of an atom: letters, digits and these.
bool atom_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || lib_isdigit(static_cast<unsigned char>(c)) ||
         (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c));
}

// [p, end) is atoms joined by single dots.
bool dot_atoms(const char* p, const char* end) {
  bool after_dot = true;  // the start counts as one: no leading dot
  for (; p < end; p++) {
    if (*p == '.') {
      if (after_dot) return false;
      after_dot = true;
    } else if (atom_char(*p)) {
      after_dot = false;
    } else {
      return false;
    }
  }
  return !after_dot;
}

// The byte after the quoted string that starts at p (on its '"'), or null
// when it is not one: not empty, a backslash only before '\' or '"'.
const char* quoted_end(const char* p, const char* end) {
  for (const char* q = p + 1; q < end; q++) {
    if (*q == '"') return q > p + 1 ? q + 1 : nullptr;
    if (*q == '\\' && (++q >= end || (*q != '\\' && *q != '"'))) return nullptr;
  }
  return nullptr;
}

// [p, end) is a bracketed literal: no bracket or backslash inside.
bool literal(const char* p, const char* end) {
  if (end - p < 2 || *p != '[' || end[-1] != ']') return false;
  for (const char* q = p + 1; q < end - 1; q++)
    if (*q == '[' || *q == ']' || *q == '\\') return false;
  return true;
}

// The reason the part between the brackets, [p, end), is no local@domain
// pair; null when it is one.
const char* pair_fault(const char* p, const char* end) {
  const char* at;
  if (*p == '"') {
    at = quoted_end(p, end);
    if (!at || (at < end && *at != '@')) return "Bad local part of MID";
    if (at == end) return "No @ in MID";
  } else {
    at = static_cast<const char*>(std::memchr(p, '@', size_t(end - p)));
    if (!at) return "No @ in MID";
    if (!dot_atoms(p, at)) return "Bad local part of MID";
  }
  const char* domain = at + 1;
  if (domain < end && *domain == '[') return literal(domain, end) ? nullptr : "Bad domain part of MID";
  if (std::memchr(domain, '@', size_t(end - domain))) return "More than one @ in MID";
  return dot_atoms(domain, end) ? nullptr : "Bad domain part of MID";
}

}  // namespace

bool msgid_check(const char* id, const char** reason) {
  static char text[80];
  size_t length = std::strlen(id);
  if (length == 0) {
    *reason = "Missing MessageID";
    return false;
  }
  if (id[0] != '<') {
    *reason = "Missing opening angle bracket";
    return false;
  }
  // A longer id could be taken but never remembered by the history, so it
  // would be taken again and again.
  if (length > size_t(MSGID_MAX)) {
    *reason = "MessageID is too long";
    return false;
  }
  if (id[length - 1] != '>') {
    *reason = "Closing angle bracket missing";
    return false;
  }
  const char* close = std::strchr(id, '>');
  if (close != id + length - 1) {
    std::snprintf(text, sizeof text, "Closing angle bracket at %dth char of MID",
                  int(close - id) + 1);
    *reason = text;
    return false;
  }
  if (length == 2) {
    *reason = "Empty MessageID";
    return false;
  }
  for (size_t i = 1; i + 1 < length; i++) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (c <= ' ' || c == 0x7f) {
      *reason = "Blank or control character in MID";
      return false;
    }
    if (c >= 0x80) {
      *reason = "8-bit character in MID";
      return false;
    }
    if (c == '<') {
      *reason = "Opening angle bracket inside MID";
      return false;
    }
  }
  const char* fault = pair_fault(id + 1, id + length - 1);
  if (fault) {
    *reason = fault;
    return false;
  }
  return true;
}

const char* path_host() {
  static char kept[HOST_MAX + 1];
  static char stamp[HOST_MAX + 1];
  const char* configured = config_str(cfg::PATH_STAMP);
  if (*configured) return strncpy0(stamp, configured, HOST_MAX);
  return first_myname(kept);
}

const char* xref_host() {
  static char kept[HOST_MAX + 1];
  return first_myname(kept);
}

const char* build_tag() { return "T500"; }

const char* make_message_id() {
  static char id[600];
  char host[HOST_MAX + 1];
  strncpy0(host, path_host(), HOST_MAX);
  char* cut = std::strchr(host, '|');
  if (!cut) cut = std::strchr(host, '!');
  if (cut) *cut = 0;
  const char* myname = config_str(cfg::MYNAME);
  const char* domain = domain_config(cfg::MYNAME);
  if (domain && *domain && std::strcmp(domain, myname) != 0) strncpy0(host, domain, HOST_MAX);
  if (!std::strchr(host, '.')) strncpy0(host, myname, HOST_MAX);

  char mark[64];
  int slave = slave_id();
  if (slave > 0)
    std::snprintf(mark, sizeof mark, "_%d%s", slave, proc_role_mark());
  else
    std::snprintf(mark, sizeof mark, "%s", proc_role_mark());

  time_t t = now();
  same_second = t == last_time ? same_second + 1 : 0;
  last_time = t;
  unsigned long long hex = static_cast<unsigned long long>(t);
  if (same_second == 0)
    std::snprintf(id, sizeof id, "<%llx%s@%s>", hex, mark, host);
  else
    std::snprintf(id, sizeof id, "<%llx$%d%s@%s>", hex, same_second, mark, host);
  return id;
}
