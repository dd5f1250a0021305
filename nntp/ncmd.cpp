#include "nntp/ncmd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "feeds/feed.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/trace.h"
#include "manager/manager.h"
#include "server/chan.h"
#include "server/chan_admit.h"
#include "server/chan_output.h"
#include "server/jorsil_link.h"
#include "server/pop.h"
#include "server/slave.h"
#include "server/users.h"

namespace {

constexpr int LINE_LIMIT = 512;
constexpr int DENIALS_BEFORE_502 = 5;

// Properties of a command word.
enum : unsigned {
  BEFORE_AUTH = 1,  // runs on a channel that has not logged in
  QUIET = 2,        // never in the command logs; carries a password
  LINK = 4,         // only on a link between the server's own processes
  // The server's own programs open with it (the key's proof, the links'
  // hellos, a relay's real address): a connection from this host settles
  // as a reader or a key holder after it, not before (server/chan_admit.h).
  OPENS = 8,
  CHALLENGE = 16,   // the key's challenge: the connection settles later
  // From this host it passes the login gate when its password word proves
  // the manager key: kestrick always reaches the manager there.
  KEY_PASSES = 32,
};

struct ncmd_word {
  const char* name;
  ncmd_handler handler;
  unsigned flags;
};

// The command set, in the order words are compared. xreplic and newnews
// are taken before the line limit (see ncmd_dispatch).
constexpr ncmd_word command_set[] = {
    {"xreplic", ncmd_xreplic, BEFORE_AUTH},
    {"newnews", ncmd_newnews, 0},
    {"authinfo", ncmd_authinfo, BEFORE_AUTH | QUIET},
    {"group", ncmd_group, 0},
    {"check", ncmd_check, 0},
    {"list", ncmd_list, 0},
    {"fcmd_login", fcmd_hash_code, BEFORE_AUTH | CHALLENGE},
    {"xtauthent", ncmd_xtauthent, BEFORE_AUTH | QUIET | OPENS},
    {"xtsearch", ncmd_xtsearch, 0},
    {"xtfind", ncmd_xtfind, 0},
    {"tlist", ncmd_tlist, 0},
    {"xtlist", ncmd_tlist, 0},
    {"xtomail", ncmd_xtomail, 0},
    {"xtistorva", ncmd_xtistorva, BEFORE_AUTH},
    {"listgroup", ncmd_listgroup, 0},
    {"xhdr", ncmd_xhdr, 0},
    {"article", ncmd_article, 0},
    {"xtarticle", ncmd_xtarticle, 0},
    {"fpassword", ncmd_fpassword, 0},
    // Not before a reader login the access rule asks for: the manager
    // password is no way round the rule; the key from this host is.
    {"fcmd", manager_command, QUIET | OPENS | KEY_PASSES},
    {"flushsite", ncmd_flushsite, QUIET | OPENS},
    {"body", ncmd_body, 0},
    {"head", ncmd_head, 0},
    {"help", ncmd_help, 0},
    {"ihave", ncmd_ihave, 0},
    {"last", ncmd_last, 0},
    {"newgroups", ncmd_newgroups, 0},
    {"next", ncmd_next, 0},
    {"post", ncmd_post, 0},
    {"quit", ncmd_quit, BEFORE_AUTH},
    {"slave", ncmd_slave, 0},
    {"stat", ncmd_stat, 0},
    {"takethis", ncmd_takethis, 0},
    {"xttakethis", ncmd_xttakethis, LINK},
    {"mode", ncmd_mode, BEFORE_AUTH},
    {"date", ncmd_date, 0},
    {"xover", ncmd_xover, 0},
    {"xpat", ncmd_xpat, 0},
    {"xpath", ncmd_xpath, 0},
    {"xgtitle", ncmd_xgtitle, 0},
    {"xactive", slave_xactive, LINK},
    {"xhlookup", master_xhlookup, LINK},
    {"xhresult", slave_xhresult, LINK},
    {"xtslave", slave_command, BEFORE_AUTH | QUIET | OPENS},
    {"xtpost", slave_xtpost, LINK},
    {"xjorsil", jorsil_hello, BEFORE_AUTH | QUIET | OPENS},
    {"xtrealip", chan_realip, BEFORE_AUTH | QUIET | OPENS},
    {"xtrealip2", chan_realip2, BEFORE_AUTH | QUIET | OPENS},
};

int denials[CHAN_SLOTS];
bool first_command = true;

const ncmd_word* find_word(const char* word) {
  for (const ncmd_word& w : command_set)
    if (std::strcmp(w.name, word) == 0) return &w;
  return nullptr;
}

// Refusal of the authentication gate.
void refuse_unauthenticated(int ch, const char* word) {
  imsg("User authentication required, ignoring command (%.20s)\n", word);
  const char* message = config_str(cfg::AUTH_MESSAGE);
  if (*message) {
    char line[600];
    std::snprintf(line, sizeof line, "480 %s\r\n", message);
    chan_puts(ch, line);
  } else {
    chan_puts(ch, "480 User and password still required, authinfo command\r\n");
  }
  if (ch >= 0 && ch < CHAN_SLOTS) denials[ch] = 0;
}

void refuse_long_line(int ch, const char* line, const char* shown) {
  emsg("Got garbage from chan[%d]{%s}\n", ch, shown);
  char head[200];
  std::snprintf(head, sizeof head, "%s", line);
  lib_lower(head);
  char reply[3100];
  if (std::strncmp(head, "check ", 6) == 0) {
    std::snprintf(reply, sizeof reply, "438 %.3000s article rejected - command too long\r\n",
                  lib_word_big(line, 1));
  } else if (std::strncmp(head, "ihave ", 6) == 0) {
    std::snprintf(reply, sizeof reply, "435 article not wanted - command too long\r\n");
  } else if (std::strncmp(head, "takethis ", 9) == 0) {
    std::snprintf(reply, sizeof reply, "439 %.3000s article not wanted - command too long\r\n",
                  lib_word_big(line, 1));
  } else {
    std::snprintf(reply, sizeof reply, "500 command too long\r\n");
  }
  chan_puts(ch, reply);
}

// The manager key from this host passes the login gate of the words that
// take it there.
bool key_passes(int ch, const ncmd_word* entry, const char* line) {
  return entry && (entry->flags & KEY_PASSES) && chan_own_host(ch) && manager_key_proved(ch, line);
}

bool logged_word(const char* word) {
  if (config_bool(cfg::LOG_IHAVE)) return true;
  for (const char* w : {"ihave", "takethis", "xactive", "check"})
    if (std::strstr(word, w)) return false;
  return true;
}

bool slow_line_shown(const char* line, const char* word) {
  if (std::strstr(line, "fcmd") || std::strstr(line, "authinfo")) return false;
  for (const char* w : {"xtauthent", "xtslave", "xjorsil", "xtrealip", "xtrealip2", "flushsite"})
    if (std::strcmp(word, w) == 0) return false;
  return true;
}

}  // namespace

int ncmd_unknown(int ch, const char* word) {
  if (std::atoi(word) > 0) {
    imsg("Ignoring status when expecting command \n");
    return 1;
  }
  chan_puts(ch, "500 command not recognized\r\n");
  if (std::strlen(word) < 30) debugmsg("ncmd: Unknown command (%s) \n", word);
  return 1;
}

int ncmd_dispatch(int ch, char* line) {
  time_t start = now();
  if (first_command) {
    first_command = false;
    pop_init();
  }
  char word[100];
  std::snprintf(word, sizeof word, "%s", lib_word(line, 0));
  lib_lower(word);
  if (!word[0]) return 1;
  const ncmd_word* entry = find_word(word);
  // A connection from this host is a reader once it says anything but the
  // words the server's own programs open with.
  if (!(entry && (entry->flags & (OPENS | CHALLENGE))) && !chan_admit_settle(ch)) return 1;
  bool quiet = entry && (entry->flags & QUIET);
  // Words that carry passwords: authinfo (in any form), fcmd, xtauthent,
  // xtslave, xjorsil, xtrealip, xtrealip2, flushsite.
  if (std::strstr(word, "authinfo")) quiet = true;

  // The logging copy never holds the arguments of a password word.
  char head[101];
  std::snprintf(head, sizeof head, "%s", line);
  char masked[120];
  const char* copy = head;
  if (quiet) {
    std::snprintf(masked, sizeof masked, "%s XXXXX", word);
    copy = masked;
  }

  cmdstat_begin(word);
  if (std::strcmp(word, "xreplic") == 0) {
    if (config_bool(cfg::LOG_IHAVE)) imsg("%.80s (%d total)\n", line, int(std::strlen(line)));
    ncmd_xreplic(ch, line);
  } else if (std::strcmp(word, "newnews") == 0) {
    imsg("cmd: Do cmdx[%d:%s] {%.80s}\n", ch, chan_ipname(ch), line);
    if (chan_needs_auth(ch))
      refuse_unauthenticated(ch, word);
    else
      ncmd_newnews(ch, line);
  } else if (std::strlen(line) > LINE_LIMIT) {
    char shown_head[200];
    strncpy0(shown_head, line, sizeof shown_head - 1);
    char shown[220];
    refuse_long_line(ch, line, log_mask_secret(shown_head, shown, sizeof shown));
  } else {
    if (config_bool(cfg::LOG_NNTP) && !quiet && logged_word(word))
      imsg("cmd: Do cmdx[%d:%s] {%s} {%s} \n", ch, chan_ipname(ch), head, word);
    if (!quiet) debugmsg("cmd: %s\n", copy);
    if (chan_needs_auth(ch) && !(entry && (entry->flags & BEFORE_AUTH)) && !key_passes(ch, entry, line)) {
      refuse_unauthenticated(ch, word);
    } else {
      trace_mark(__FILE_NAME__, __LINE__);
      trace_log_line(copy);
      if (!entry) {
        ncmd_unknown(ch, word);
      } else if ((entry->flags & LINK) && !chan_is_trusted(ch)) {
        imsg("ncmd: %s is for links between servers, refused to %s\n", word, chan_ipname(ch));
        ncmd_denied(ch);
      } else {
        entry->handler(ch, line);
      }
    }
  }
  if (entry && (entry->flags & OPENS) && chan_isopen(ch) && !nntp_closing(ch)) chan_admit_settle(ch);
  trace_mark(__FILE_NAME__, __LINE__);
  debugmsg("cmd: DONE %s\n", copy);
  long took = long(now() - start);
  if (took > 3 && slow_line_shown(line, word)) {
    char low[81];
    std::snprintf(low, sizeof low, "%s", line);
    lib_lower(low);
    imsg("ncmd: slow cmd {%s} %ld Seconds\n", low, took);
  }
  cmdstat_end(word);
  return 1;
}

int ncmd_denied(int ch) {
  int n = ch >= 0 && ch < CHAN_SLOTS ? denials[ch]++ : 0;
  chan_puts(ch, n < DENIALS_BEFORE_502 ? "480 Permission denied\r\n" : "502 Permission denied\r\n");
  return 1;
}

void ncmd_denied_reset(int ch) {
  if (ch >= 0 && ch < CHAN_SLOTS) denials[ch] = 0;
}

void ncmd_limit_refused(int ch, const char* text) {
  char line[700];
  std::snprintf(line, sizeof line, "502 Limit exceeded %s\r\n", text);
  chan_puts(ch, line);
  chan_close_clear(ch);
  ncmd_denied_reset(ch);
}

// ---- Small handlers --------------------------------------------------------------

int ncmd_quit(int ch, const char*) {
  chan_puts(ch, "205 closing connection - goodbye!\r\n");
  chan_close_clear(ch);
  ncmd_denied_reset(ch);
  return 1;
}

int ncmd_slave(int ch, const char*) {
  chan_puts(ch, "202 slave status noted\r\n");
  return 1;
}

int ncmd_mode(int ch, const char* line) {
  char arg[201];
  std::snprintf(arg, sizeof arg, "%s", lib_word(line, 1));
  lib_lower(arg);
  if (std::strcmp(arg, "reader") == 0) {
    // A reader that may not post is told so: it must not offer posting.
    bool post = chan_can_post(ch);
    const char* welcome = config_str(cfg::WELCOME);
    char reply[600];
    if (*welcome)
      std::snprintf(reply, sizeof reply, "%d %s\r\n", post ? 200 : 201, welcome);
    else if (post)
      std::snprintf(reply, sizeof reply, "200 Torva is in reader mode - posting ok.\r\n");
    else
      std::snprintf(reply, sizeof reply, "201 Torva is in reader mode - posting disabled.\r\n");
    chan_puts(ch, reply);
  } else if (std::strcmp(arg, "stream") == 0) {
    chan_puts(ch, config_bool(cfg::NOSTREAM) ? "500 Syntax error or bad command\r\n"
                                             : "203 StreamOK\r\n");
  } else if (std::strcmp(arg, "compress") == 0) {
    chan_puts(ch, "500 mode compress only supported on other TORVA platforms sorry\r\n");
  } else {
    chan_puts(ch, "500 Syntax error or bad command\r\n");
  }
  return 1;
}

int ncmd_date(int ch, const char*) {
  time_t t = now();
  struct tm when {};
  if (!gmtime_r(&t, &when)) localtime_r(&t, &when);
  char reply[64];
  std::snprintf(reply, sizeof reply, "111 %4.4d%2.2d%2.2d%2.2d%2.2d%2.2d\r\n", when.tm_year + 1900,
                when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  chan_puts(ch, reply);
  return 1;
}

int ncmd_help(int ch, const char*) {
  static constexpr const char* lines[] = {
      "100 Legal commands\r\n",
      "  authinfo user Name|pass Password\r\n",
      "  article [MessageID|Number]\r\n",
      "  body [MessageID|Number]\r\n",
      "  check MessageID\r\n",
      "  date\r\n",
      "  group newsgroup\r\n",
      "  head [MessageID|Number]\r\n",
      "  help\r\n",
      "  ihave\r\n",
      "  last\r\n",
      "  list [active|active.times|newsgroups|subscriptions]\r\n",
      "  listgroup newsgroup\r\n",
      "  mode stream\r\n",
      "  mode reader\r\n",
      "  newgroups yymmdd hhmmss [GMT] [<distributions>]\r\n",
      "  newnews newsgroups yymmdd hhmmss [GMT] [<distributions>]\r\n",
      "  next\r\n",
      "  post\r\n",
      "  slave\r\n",
      "  stat [MessageID|Number]\r\n",
      "  takethis MessageID \r\n",
      "  xgtitle [group_pattern]\r\n",
      "  xhdr header [range|MessageID]\r\n",
      "  xover [range]\r\n",
      "  xpat header range|MessageID pat [morepat...]\r\n",
      ".\r\n",
  };
  for (const char* l : lines) reply_buffer_put(ch, l);
  reply_buffer_flush(ch);
  return 1;
}

int ncmd_xpath(int ch, const char*) {
  chan_puts(ch, "500 xpath is meaningless in TORVA, see docs\r\n");
  return 1;
}

int ncmd_fpassword(int ch, const char* line) {
  const char* word = config_str(cfg::FPASSWORD);
  bool ok = *word && std::strstr(line, word);
  chan_puts(ch, ok ? "481 Password accepted (obsolete) \r\n" : "481 Password failed (obsolete) \r\n");
  return 1;
}

int ncmd_flushsite(int ch, const char* line) {
  // Handing a queue over is for the server's own transmitter: a link the
  // server trusts, or a line that carries the manager key (vorn's) or the
  // manager password after the site, never the hashed answer.
  manager_login login = chan_is_trusted(ch) ? manager_login::key
                                            : manager_login_try(ch, lib_word(line, 2), manager_forms::plain);
  if (login != manager_login::key && login != manager_login::plain) {
    imsg("ncmd: flushsite without the manager password, refused to %s\n", chan_ipname(ch));
    return ncmd_denied(ch);
  }
  char site[200];
  std::snprintf(site, sizeof site, "%s", lib_word(line, 1));
  chan_puts(ch, flushsite(site) ? "280 Site flushed\r\n"
                                : "480 Site does not exist or couldn't flush it\r\n");
  return 1;
}
