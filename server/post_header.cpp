// Local post header rewrite: the reader's head checked, cleaned and
// completed with the server's own headers.
#include "server/post_header.h"

#include <cstdio>
#include <cstring>

#include "feeds/feed.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msgid.h"
#include "lib/str.h"
#include "server/chan.h"
#include "server/post_local.h"

namespace {

enum class kind { keep, replace, required, obsolete };

struct header_row {
  const char* name;  // with its colon
  kind k;
};

// keep: the post's own line stays and the server adds one only when the post
// has none; replace: the post's line is dropped and the server's added;
// obsolete: the post is refused.
constexpr header_row rows[] = {
    {"Path:", kind::keep},
    {"NNTP-Posting-Host:", kind::replace},
    {"Message-ID:", kind::keep},
    {"Date:", kind::keep},
    {"Lines:", kind::keep},
    {"Organization:", kind::keep},
    {"Distribution:", kind::keep},
    {"Posting-Version:", kind::obsolete},
    {"Relay-Version:", kind::obsolete},
    {"Posted:", kind::obsolete},
    {"Received:", kind::obsolete},
    {"Date-Received:", kind::obsolete},
    {"From:", kind::required},
    {"Newsgroups:", kind::required},
    {"Subject:", kind::required},
};
constexpr int ROWS = int(sizeof rows / sizeof rows[0]);

enum row_index { R_PATH, R_HOST, R_MSGID, R_DATE, R_LINES, R_ORG, R_DIST };

bool starts(const char* line, const char* name) {
  return lib_strncasecmp(line, name, long(std::strlen(name))) == 0;
}

// The reader's own line is dropped (beyond the kinds of the table).
bool dropped_by_setting(const char* line, bool already) {
  const post_context& c = post_ctx();
  if (starts(line, "X-Authenticated-User:") && (*c.user || config_bool(cfg::STRIP_AUTH)))
    return true;
  if (starts(line, "From:") && !c.moderated && *c.user && config_bool(cfg::POST_FROM_ADDUSER))
    return true;
  if (starts(line, "Date:") && config_bool(cfg::POST_FORCE_DATE)) return true;
  if (*config_str(cfg::POST_FROM) &&
      (starts(line, "From:") || starts(line, "Reply-to:") || starts(line, "Sender:")))
    return true;
  if (starts(line, "Path:") && config_bool(cfg::STRIP_PATH)) return true;
  if (starts(line, "Approved:") && c.drop_approved) {
    if (!already) imsg("Removing Approved header the poster may not give\n");
    return true;
  }
  if (c.from_master) return already;
  if (starts(line, "X-Trace:")) {
    if (!already) imsg("Removing X-Trace header which should not be on post\n");
    return true;
  }
  if (starts(line, "X-Authenticated-User:")) {
    if (!already && config_bool(cfg::STRIP_AUTH_POST))
      imsg("Removing X-Authenticated-User header, strip_auth_posts \n");
    // Only this server names the login: a reader's own line is a forgery.
    return true;
  }
  // The same for the other headers that name the poster's host or ident.
  for (const char* name : {"X-Original-NNTP-Posting-Host:", "X-Original-Trace:", "XPident:"})
    if (starts(line, name)) return true;
  return already;
}

// Offset of the first "odp:" (any case) that starts a word in the first n
// characters of the text, or -1.
long odp_at(const char* text, long n) {
  for (long i = 0; i + 4 <= n; i++) {
    if (i > 0 && text[i - 1] != ' ' && text[i - 1] != '\t') continue;
    if (lib_strncasecmp(text + i, "odp:", 4) == 0) return i;
  }
  return -1;
}

// The refusal: its text as the posting error, no head.
string_object* refusal(const char* text) {
  post_error_set(text);
  return nullptr;
}

}  // namespace

const char* subject_fix_re(const char* value) {
  static char out[201];
  strncpy0(out, value, 200);
  out[std::strcspn(out, "\r\n")] = 0;
  long at = odp_at(out, long(std::strlen(out)));
  if (at >= 0) {
    std::memcpy(out + at, "Re:", 3);
    std::memmove(out + at + 3, out + at + 4, std::strlen(out + at + 4) + 1);
  }
  return out;
}

string_object* post_header_rewrite(string_object* article) {
  static string_object* out = str_new();
  const post_context& c = post_ctx();
  str_reset(out);
  bool present[ROWS] = {};
  str_lock(article);
  char* text = str_data(article);
  const char* end = text + str_len(article);
  bool dropping = false;  // continuation lines of a dropped header
  for (char* line = text; line < end && !(line[0] == '\r' && line[1] == '\n');) {
    if (line[0] != ' ' && line[0] != '\t') dropping = false;
    bool drop = false;
    if (lib_strncasecmp(line, "message-id", 10) == 0) std::memcpy(line, "Message-ID", 10);
    for (int r = 0; r < ROWS; r++) {
      if (!starts(line, rows[r].name)) continue;
      // A slave's post keeps the posting host the slave gave it.
      kind k = r == R_HOST && c.from_master ? kind::keep : rows[r].k;
      if (k == kind::obsolete) {
        str_unlock(article);
        return refusal("cannot post, obsolete headers found");
      }
      if (present[r]) {
        str_unlock(article);
        return refusal("cannot post, duplicate header");
      }
      present[r] = true;
      if (k == kind::replace) drop = true;
      if (r == R_ORG && config_bool(cfg::ORG_REPLACE)) {
        drop = true;
        present[r] = false;
      }
    }
    drop = dropped_by_setting(line, drop);
    const char* crlf = static_cast<const char*>(
        memmem(line + 1, size_t(end - line - 1 > 0 ? end - line - 1 : 0), "\r\n", 2));
    if (!crlf) {
      str_unlock(article);
      return refusal("cannot post, no body found");
    }
    long length = long(crlf + 2 - line);
    // "odp:" becomes "Re:" in place; the rest of the Subject and its
    // continuation lines stay as sent.
    long odp = -1;
    if (!drop && !dropping && config_bool(cfg::FIX_RE) &&
        lib_strncasecmp(line, "Subject: ", 9) == 0)
      odp = odp_at(line + 9, long(crlf - line - 9));
    if (drop || dropping) {
      char shown[21];
      strncpy0(shown, line, 20);
      shown[std::strcspn(shown, "\r\n")] = 0;
      imsg("Removing line from header %.20s\n", shown);
      dropping = true;
    } else if (odp >= 0) {
      str_append(out, "Subject: ");
      str_append_bytes(out, line + 9, odp);
      str_append(out, "Re:");
      str_append_bytes(out, line + 9 + odp + 4, length - 9 - odp - 4);
    } else {
      str_append_bytes(out, line, length);
    }
    line += length;
  }
  str_unlock(article);

  const char* host = c.host;
  bool upstream = c.upstream;
  bool master = c.from_master;
  bool posting_feed = feed_posting_selected() != 0;
  bool strip_host = config_bool(cfg::STRIP_POSTING_HOST);
  bool no_trace = config_bool(cfg::POST_NOTRACE);
  bool no_original = config_bool(cfg::POST_NO_ORIGINAL_HOST);
  bool anon = config_bool(cfg::ANON_POSTING_HOST);
  if (!upstream) {
    if (config_bool(cfg::STRIP_PATH)) {
      if (*config_str(cfg::PATH_POST)) str_printf(out, "Path: %s\r\n", config_str(cfg::PATH_POST));
    } else if (!present[R_PATH]) {
      str_printf(out, "Path: %s\r\n", host);
    }
  }
  if (!master) {
    if (present[R_HOST])
      emsg("Posting host already set, this user may be attempting a spam or other...,%s\n", host);
    if (anon)
      str_printf(out, "NNTP-Posting-Host: %s\r\n", config_str(cfg::MYNAME));
    else if (!strip_host)
      str_printf(out, "NNTP-Posting-Host: %s\r\n", host);
  }
  if ((posting_feed || config_bool(cfg::NNTP_XPOSTING)) && !no_original && !anon)
    str_printf(out, "X-Original-NNTP-Posting-Host: %s\r\n", host);
  if (!present[R_MSGID]) str_printf(out, "Message-ID: %s\r\n", make_message_id());
  // One From line even when both settings ask for one.
  if (*config_str(cfg::POST_FROM))
    str_printf(out, "From: %s\r\n", config_str(cfg::POST_FROM));
  else if (!c.moderated && *c.user && config_bool(cfg::POST_FROM_ADDUSER))
    str_printf(out, "From: \"%s\" %s\r\n", c.user, c.from);
  if (!present[R_DATE] || config_bool(cfg::POST_FORCE_DATE))
    str_printf(out, "Date: %s\r\n", date_text());
  if (!master && !strip_host && !no_trace)
    str_printf(out, "X-Trace: %s, %s\r\n", date_text(), host);
  if (posting_feed && !master && !strip_host && !no_trace && !no_original && !anon)
    str_printf(out, "X-Original-Trace: %s, %s\r\n", date_text(), host);
  if (*c.approved) str_append(out, c.approved);
  if (!present[R_DIST] && *c.distribution) str_printf(out, "Distribution: %s\r\n", c.distribution);
  if (!present[R_ORG] && *domain_config(cfg::ORG))
    str_printf(out, "Organization: %s\r\n", domain_config(cfg::ORG));
  if (!present[R_LINES]) str_printf(out, "Lines: %d\r\n", c.lines);
  if (config_bool(cfg::PIDENT)) str_printf(out, "XPident: %s\r\n", chan_ident(c.channel));
  if (!config_bool(cfg::STRIP_AUTH) && *c.user)
    str_printf(out, "X-Authenticated-User: %s\r\n", post_user_name(c.user));
  if (!master) {
    for (cfg key : {cfg::POST_ADDHEAD1, cfg::POST_ADDHEAD2, cfg::POST_ADDHEAD3, cfg::POST_ADDHEAD4,
                    cfg::POST_ADDHEAD5})
      if (*config_str(key)) str_printf(out, "%s\r\n", config_str(key));
  }
  str_append(out, "\r\n");

  for (int r = 0; r < ROWS; r++) {
    if (rows[r].k != kind::required || present[r]) continue;
    char text[100];
    std::snprintf(text, sizeof text, "Required header missing {%s}", rows[r].name);
    return refusal(text);
  }
  return out;
}
