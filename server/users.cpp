#include "server/users.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/login_fail.h"
#include "server/pop.h"
#include "server/radius.h"

namespace {

constexpr int LOGIN_TEXT_MAX = 100;    // user and password given to the chain
constexpr int USERS_LINE_MAX = 590;    // characters of a users.dat line read
constexpr int USERS_FIELDS_MAX = 90;
constexpr int USERS_FIELDS_MIN = 6;
constexpr int GROUP_LINE_MAX = 90000;  // characters of a group-file line read
constexpr size_t OLD_NAMES_SHOWN = 150;  // characters of user names in the start's warning

// One login remembered by the cache; all texts owned (SK_USER).
struct cache_entry {
  char* user;
  char* password;
  char** groups;  // MK_USER array of count texts
  int count;
};

cache_entry* cache = nullptr;  // MK_USER, cache_size entries
int cache_size = 0;
int cache_next = 0;            // round-robin slot for a new user
bool found_in_cache = false;
bool trust = false;

// A login waiting for the RADIUS server; at most one per channel, as the
// channel reads nothing until it is answered.
struct login_wait {
  int ch;
  std::string password;
  login_finish finish;
  std::string note;
};
std::vector<login_wait> waits;
int wait_chan = -1;           // the login being checked may wait: its channel
bool lookup_started = false;  // ...and the check started its RADIUS lookup

// The answer of a finished lookup, given to the RADIUS step while the
// rules are applied to the login again.
struct radius_answer {
  bool on;
  int result;
  char text[RADIUS_TEXT_SIZE];
};
radius_answer answer{};

bool case_matters() { return config_bool(cfg::AUTH_CASE); }

// User names compare as the users file and the rules do: exactly with
// AUTH_CASE, else without regard to case.
bool same_user(const char* a, const char* b) {
  return case_matters() ? std::strcmp(a, b) == 0 : lib_strcasecmp(a, b) == 0;
}

void add_group(char** groups, int* count, int max, const char* name, size_t length) {
  if (length == 0 || *count >= max) return;
  char piece[600];
  size_t n = length < sizeof piece - 1 ? length : sizeof piece - 1;
  std::memcpy(piece, name, n);
  piece[n] = 0;
  groups[(*count)++] = mem_strdup(piece, SK_USER);
}

// Adds each piece of text between separators as a group.
void add_groups(char** groups, int* count, int max, const char* text, const char* separators) {
  const char* p = text;
  while (*p) {
    size_t skip = std::strspn(p, separators);
    p += skip;
    size_t length = std::strcspn(p, separators);
    add_group(groups, count, max, p, length);
    p += length;
  }
}

void entry_clear(cache_entry& e) {
  mem_strfree(e.user, SK_USER);
  mem_strfree(e.password, SK_USER);
  for (int i = 0; i < e.count; i++) mem_strfree(e.groups[i], SK_USER);
  if (e.groups) MEM_FREE(e.groups, MK_USER);
  e = cache_entry{};
}

void cache_setup() {
  if (cache) return;
  cache_size = int(config_num(cfg::USER_CACHE));
  cache = static_cast<cache_entry*>(MEM_ALLOC(sizeof(cache_entry) * size_t(cache_size), MK_USER));
  for (int i = 0; i < cache_size; i++) cache[i] = cache_entry{};
  cache_next = 0;
}

// Reads one line of at most max characters (the rest of a longer line is
// skipped); false at the end of the file.
bool read_line(FILE* f, char* buf, int max) {
  int n = 0;
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n < max) buf[n++] = char(c);
  }
  buf[n] = 0;
  if (n > 0 && buf[n - 1] == '\r') buf[--n] = 0;
  return any;
}

// The system's password database is not part of this system.
int system_password_lookup() {
  imsg("Lookup user via unix password database\n");
  return 0;
}

void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

int find_wait(int ch) {
  for (size_t i = 0; i < waits.size(); i++)
    if (waits[i].ch == ch) return int(i);
  return -1;
}

// The RADIUS server's answer for the login of ch: the rules decide again
// with it, and the login is answered.
void radius_answered(int ch, int result, const char* text) {
  int i = find_wait(ch);
  if (i < 0) return;
  login_wait w = std::move(waits[size_t(i)]);
  waits.erase(waits.begin() + i);
  int was = log_channel();
  log_set_channel(ch);
  domain_select(ch);
  answer.on = true;
  answer.result = result;
  strncpy0(answer.text, text, RADIUS_TEXT_SIZE - 1);
  int ok = chan_login(ch, w.password.c_str());
  explicit_bzero(&answer, sizeof answer);
  wipe(w.password);
  nntp_set_noselect(ch, 0);
  w.finish(ch, ok, w.note.c_str());
  domain_select(was);
  log_set_channel(was);
}

int radius_step(const char* user, const char* password, char** groups, int* count, int max) {
  if (!answer.on) {
    const char* host = config_str(cfg::AUTH_RADIUS_HOST);
    imsg("Looking up user (%s) via radius (%s)\n", user, host);
    const char* secret = config_str(cfg::AUTH_RADIUS_SECRET);
    if (!*secret) {
      imsg("radius: Lookup failed, you must define auth_radius_secret in torva.conf\n");
      return 0;
    }
    if (wait_chan < 0) {
      // Waiting here for the server would hold every other client.
      imsg("radius: Lookup of %s not made, this login cannot wait\n", user);
      return 0;
    }
    if (lookup_started) return 0;
    if (!radius_start(wait_chan, user, password, host, secret, int(config_num(cfg::AUTH_RADIUS_ATTRIBUTE)),
                      radius_answered)) {
      imsg("radius: Lookup failed for %s\n", user);
      return 0;
    }
    // The login is decided when the answer comes.
    lookup_started = true;
    return 0;
  }
  if (!answer.result) {
    imsg("radius: Lookup failed for %s\n", user);
    return 0;
  }
  imsg("radius: Lookup succeeded for %s %s\n", user, answer.text);
  add_groups(groups, count, max, answer.text, "\r\n,");
  return 1;
}

// Groups of the group file (name:password:id:members) that list the user.
void group_file_step(const char* user, char** groups, int* count, int max) {
  const char* path = config_str(cfg::AUTH_GROUPFILE);
  FILE* f = std::fopen(path, "r");
  if (!f) {
    filemsg("Could not read %s\n", path);
    return;
  }
  static char line[GROUP_LINE_MAX + 1];
  while (*count < max && read_line(f, line, GROUP_LINE_MAX)) {
    char* colon = std::strchr(line, ':');
    if (!colon) continue;
    const char* members = colon;
    for (int field = 1; field < 3 && members; field++) members = std::strchr(members + 1, ':');
    if (!members) continue;
    members++;
    bool listed = false;
    while (*members && !listed) {
      members += std::strspn(members, ",\r\n");
      size_t length = std::strcspn(members, ",\r\n");
      listed = length > 0 && std::strlen(user) == length && std::strncmp(members, user, length) == 0;
      members += length;
    }
    if (listed) add_group(groups, count, max, line, size_t(colon - line));
  }
  std::fclose(f);
}

// The stored field accepts the given password.
bool password_matches(const char* given, const char* stored) {
  switch (user_password_form(stored)) {
    case password_form::empty:
      return true;
    case password_form::old_hash:
      return user_password_old_check(given, stored) != 0;
    case password_form::crypt: {
      int ok = user_password_crypt_check(given, stored);
      if (ok >= 0) return ok == 1;
      break;  // a form the system does not know: as a plain password
    }
    case password_form::plain:
      break;
  }
  if (!case_matters() && lib_strcasecmp(given, stored) == 0) return true;
  return std::strcmp(given, stored) == 0;
}

// Splits a users.dat line (cut at its ends) into its fields in place; the
// number of fields.
int split_fields(char* line, char** field) {
  int n = 0;
  char* p = line;
  field[n++] = p;
  while (n < USERS_FIELDS_MAX && (p = std::strchr(p, ':')) != nullptr) {
    *p++ = 0;
    field[n++] = p;
  }
  return n;
}

}  // namespace

// ---- AUTHINFO -----------------------------------------------------------------------------

namespace {

// Answers kept back until their moment: the refusal of a wrong password
// waits a little longer with every wrong one its address gave, while the
// channel reads nothing (its client cannot try again sooner) and the loop
// serves everyone else.
struct held_answer {
  int ch;
  long due_ms;
  std::string reply;
  bool close;  // the connection's last try: closed after the reply
};
std::vector<held_answer> held;

int find_held(int ch) {
  for (size_t i = 0; i < held.size(); i++)
    if (held[i].ch == ch) return int(i);
  return -1;
}

void answer_now(int ch, const std::string& reply, bool close) {
  chan_puts(ch, reply.c_str());
  if (close) chan_close_queue(ch);
}

void answer_later(int ch, const std::string& reply, bool close, long delay_ms) {
  if (delay_ms <= 0 || find_held(ch) >= 0) {
    answer_now(ch, reply, close);
    return;
  }
  long due = mono_ms() + delay_ms;
  held.push_back(held_answer{ch, due, reply, close});
  nntp_set_noselect(ch, 1);
  nntp_set_deadline(ch, due);
}

// The reply to AUTHINFO PASS once the rules have decided.
void authinfo_answer(int ch, int ok, const char*) {
  if (ok) {
    authinfo_accept(ch);
    return;
  }
  char reply[400];
  std::snprintf(reply, sizeof reply, "481 Authentication error %s\r\n", access_login_text());
  authinfo_refuse(ch, reply);
}

// The answer to an AUTHINFO PASS whose password a bound keeps from being
// looked at. An address with failures (shut out, or held with them) hears
// the refusal of a wrong password after its delay; one without failures of
// its own hears that the server is busy, a second later, when a retry may
// be looked at. Either counts against the connection.
constexpr long BUSY_WAIT_MS = 1000;  // the bounds that hold it are of one second

void authinfo_unseen(int ch, bool clean) {
  bool last = login_fail_note(ch, login_kind::reader);
  if (last)
    login_fail_log(login_kind::reader, "ncmd: %d authinfo failures from %s, closing\n",
                   LOGIN_FAILURES_MAX, chan_ipname(ch));
  if (clean)
    answer_later(ch, LOGIN_BUSY_REPLY, last, BUSY_WAIT_MS);
  else
    answer_later(ch, "481 Authentication error \r\n", last,
                 login_delay_ms(login_kind::reader, chan_ipnum(ch)));
}

}  // namespace

void authinfo_refuse(int ch, const char* reply) {
  const char* address = chan_ipnum(ch);
  login_lock_note(login_kind::reader, address);
  // Guessing passwords takes a new connection every few tries.
  bool last = login_fail_note(ch, login_kind::reader);
  if (last)
    login_fail_log(login_kind::reader, "ncmd: %d authinfo failures from %s, closing\n",
                   LOGIN_FAILURES_MAX, chan_ipname(ch));
  answer_later(ch, reply, last, login_delay_ms(login_kind::reader, address));
}

void authinfo_accept(int ch) {
  login_lock_good(login_kind::reader, chan_ipnum(ch));
  chan_puts(ch, "281 Ok\r\n");
}

int user_answer_held(int ch) {
  int i = find_held(ch);
  if (i < 0) return 0;
  held_answer& h = held[size_t(i)];
  if (mono_ms() < h.due_ms) {
    nntp_set_deadline(ch, h.due_ms);
    return 1;
  }
  held_answer a = std::move(h);
  held.erase(held.begin() + i);
  nntp_set_noselect(ch, 0);
  answer_now(ch, a.reply, a.close);
  return 1;
}

int ncmd_authinfo(int ch, const char* line) {
  char sub[201];
  strncpy0(sub, lib_word(line, 1), 200);
  lib_lower(sub);
  char arg[100];
  strncpy0(arg, config_bool(cfg::AUTH_SPACES) ? lib_rest(line, 2) : lib_word(line, 2), 99);
  if (std::strcmp(sub, "user") == 0) {
    imsg("cmd: authinfo user %s\n", arg);
    chan_puts(ch, "381 PASS required\r\n");
    setuser(ch, arg);
    if (config_bool(cfg::APPROVE_AUTHORIZED)) chan_set_auth(ch, 0);
    return 1;
  }
  if (std::strcmp(sub, "pass") != 0) {
    chan_puts(ch, "481 bad authinfo param\r\n");
    return 1;
  }
  char user[600];
  strncpy0(user, chan_user(ch), sizeof user - 1);
  if (!user[0]) {
    chan_puts(ch, "482 USER required\r\n");
    return 1;
  }
  // A guesser shut out is answered as if wrong, unlooked at and unlogged.
  login_gate gate = login_lock_gate(login_kind::reader, chan_ipnum(ch));
  if (gate.left > 0) {
    explicit_bzero(arg, sizeof arg);
    authinfo_unseen(ch, gate.clean);
    return 1;
  }
  imsg("cmd: authinfo pass xxxxxx\n");
  chan_set_password(ch, arg);
  long most = config_num(cfg::AUTH_LOGIN_MAX);
  if (most > 0 && chan_count_user(user) > most) {
    chan_puts(ch, "502 Authentication error, you are already connected too many times\r\n");
    return 1;
  }
  if (config_bool(cfg::USER_SINGLE) && chan_user_elsewhere(ch)) {
    chan_puts(ch, "502 Authentication error, you are already connected from another address\r\n");
    return 1;
  }
  if (*config_str(cfg::AUTH_POPHOST)) {
    pop_login(ch, user, arg);
    return 1;
  }
  int ok = user_login_async(ch, arg, authinfo_answer, "");
  explicit_bzero(arg, sizeof arg);
  if (ok >= 0) authinfo_answer(ch, ok, "");
  return 1;
}

// ---- Logins that wait --------------------------------------------------------------------------

int user_login_async(int ch, const char* password, login_finish finish, const char* note) {
  wait_chan = ch;
  lookup_started = false;
  int ok = chan_login(ch, password);
  wait_chan = -1;
  if (!lookup_started) return ok;
  lookup_started = false;
  waits.push_back(login_wait{ch, password ? password : "", finish, note ? note : ""});
  nntp_set_noselect(ch, 1);
  return -1;
}

int user_lookup_waiting() { return wait_chan >= 0 && lookup_started; }

void user_login_forget(int ch) {
  for (int i; (i = find_held(ch)) >= 0;) held.erase(held.begin() + i);
  for (int i; (i = find_wait(ch)) >= 0;) {
    wipe(waits[size_t(i)].password);
    waits.erase(waits.begin() + i);
  }
  radius_channel_closed(ch);
}

int user_login_waits() { return int(waits.size()); }

// ---- The lookup chain -----------------------------------------------------------------------

int user_lookup(const char* user_in, const char* password_in, char** groups, int* count, int max) {
  char user[LOGIN_TEXT_MAX + 1], password[LOGIN_TEXT_MAX + 1];
  strncpy0(user, user_in ? user_in : "", LOGIN_TEXT_MAX);
  strncpy0(password, password_in ? password_in : "", LOGIN_TEXT_MAX);
  // A connection that has not logged in has nobody to look up.
  if (!user[0]) return 0;
  imsg("Lookup user %s via Cache\n", user);
  if (user_cache_find(user, password, groups, count, max)) return 1;
  if (users_dat_lookup(user, password, groups, count, max)) return 1;
  if (config_bool(cfg::AUTH_EXTERN)) {
    // No external routine is part of this system: the step refuses.
    imsg("Looking up user (%s) via external routine\n", user);
  }
  if (*config_str(cfg::AUTH_RADIUS_HOST) && radius_step(user, password, groups, count, max))
    return 1;
  if (*config_str(cfg::AUTH_GROUPFILE)) group_file_step(user, groups, count, max);
  if (config_bool(cfg::AUTH_NOSYSTEM)) return 0;
  return system_password_lookup();
}

int users_dat_lookup(const char* user_in, const char* password, char** groups, int* count,
                     int max) {
  const char* path = config_path("users.dat");
  FILE* f = std::fopen(path, "r");
  if (!f) {
    if (errno != ENOENT) filemsg("Error reading %s\n", path);
    return 0;
  }
  char user[LOGIN_TEXT_MAX + 1];
  strncpy0(user, user_in, LOGIN_TEXT_MAX);
  bool exact = case_matters();
  if (!exact) lib_lower(user);
  char line[USERS_LINE_MAX + 1];
  int result = 0;
  while (!result && read_line(f, line, USERS_LINE_MAX)) {
    if (line[0] == '#') continue;
    char* field[USERS_FIELDS_MAX];
    int n = split_fields(line, field);
    if (n < USERS_FIELDS_MIN) {
      // The line is cut at its first colon: a password never reaches the log.
      imsg("Ignoring line not enough colons %s\n", field[0]);
      continue;
    }
    if (!exact) lib_lower(field[0]);
    if (std::strcmp(field[0], user) != 0) continue;
    if (!trust && !password_matches(password, field[USERS_PASSWORD_FIELD])) continue;
    add_groups(groups, count, max, field[5], "\r\n ,");
    result = 1;
  }
  std::fclose(f);
  return result ? 1 : trust;
}

void users_dat_create() {
  const char* path = config_path("users.dat");
  struct stat st {};
  if (stat(path, &st) == 0) {
    // It holds password hashes: for the news user's eyes alone.
    if ((st.st_mode & 077) && st.st_uid == geteuid() && chmod(path, st.st_mode & 0700) == 0)
      imsg("users: %s could be read by others, now by its owner alone\n", path);
    return;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}

namespace {

// Calls each(number, fields, count) for every line of users.dat that is
// not a comment, with its number from 1 and its fields split in place; the
// line is wiped after the walk (it holds a password). False without a file.
template <typename F>
bool users_dat_each(F each) {
  FILE* f = std::fopen(config_path("users.dat"), "r");
  if (!f) return false;
  char line[USERS_LINE_MAX + 1];
  for (int number = 1; read_line(f, line, USERS_LINE_MAX); number++) {
    if (line[0] == '#') continue;
    char* field[USERS_FIELDS_MAX];
    each(number, field, split_fields(line, field));
  }
  explicit_bzero(line, sizeof line);
  std::fclose(f);
  return true;
}

}  // namespace

int users_dat_old_count(std::string* names) {
  if (names) names->clear();
  int count = 0;
  bool cut = false;  // the names shown end in "..."
  users_dat_each([&](int, char** field, int n) {
    if (n < USERS_FIELDS_MIN) return;
    if (user_password_form(field[USERS_PASSWORD_FIELD]) != password_form::old_hash) return;
    count++;
    if (!names || cut) return;
    cut = names->size() >= OLD_NAMES_SHOWN;
    *names += (names->empty() ? "" : " ") + std::string(cut ? "..." : field[0]);
  });
  return count;
}

void users_dat_check() {
  // The line itself is never shown: it holds a password.
  users_dat_each([](int number, char** field, int n) {
    bool blank = n == 1 && !field[0][std::strspn(field[0], " \t")];
    if (n >= USERS_FIELDS_MIN || blank) return;
    conf_warning("users", std::string(config_path("users.dat")) + " line " + std::to_string(number) + ": " +
                              std::to_string(n) + " of the 6 fields of a user (user:password:" +
                              "access:groups:name:usergroups); skipped");
  });
  users_dat_warn_old();
}

void users_dat_warn_old() {
  std::string names;
  int count = users_dat_old_count(&names);
  if (count <= 0) return;
  wmsg("users: %d users of users.dat still have a password in the old 20-bit form, which a copy of the "
       "file gives away in seconds; set each again with kestrick -adduser\n",
       count);
  wmsg("users: users with an old-form password: %s\n", names.c_str());
}

// ---- Passwords --------------------------------------------------------------------------------

int user_password_check(const char* given, const char* stored) { return password_matches(given, stored); }

// ---- The user cache -----------------------------------------------------------------------------

int user_cache_find(const char* user, const char* password, char** groups, int* count, int max) {
  cache_setup();
  for (int i = 0; i < cache_size; i++) {
    const cache_entry& e = cache[i];
    if (!e.user || !same_user(e.user, user)) continue;
    if (!trust && std::strcmp(e.password, password) != 0) continue;
    for (int g = 0; g < e.count; g++)
      add_group(groups, count, max, e.groups[g], std::strlen(e.groups[g]));
    imsg("Found user cache entry [%d]\n", i);
    found_in_cache = true;
    return 1;
  }
  found_in_cache = false;
  return 0;
}

void user_cache_add(const char* user, const char* password, char** groups, int n) {
  if (found_in_cache) {
    found_in_cache = false;
    return;
  }
  cache_setup();
  int slot = -1;
  for (int i = 0; i < cache_size && slot < 0; i++)
    if (cache[i].user && same_user(cache[i].user, user)) slot = i;
  if (slot < 0) {
    slot = cache_next;
    cache_next = (cache_next + 1) % cache_size;
  }
  cache_entry& e = cache[slot];
  entry_clear(e);
  e.user = mem_strdup(user, SK_USER);
  e.password = mem_strdup(password, SK_USER);
  if (n > 0) {
    e.groups = static_cast<char**>(MEM_ALLOC(sizeof(char*) * size_t(n), MK_USER));
    for (int g = 0; g < n; g++) e.groups[g] = mem_strdup(groups[g], SK_USER);
    e.count = n;
  }
}

int user_cache_forget(const char* user) {
  for (int i = 0; i < cache_size; i++) {
    if (!cache[i].user || !same_user(cache[i].user, user)) continue;
    imsg("Freeing user_cache entry %d\n", i);
    entry_clear(cache[i]);
    return 1;
  }
  return 0;
}

void user_cache_flush() {
  for (int i = 0; i < cache_size; i++) entry_clear(cache[i]);
}

// ---- Trust mode ------------------------------------------------------------------------------------

void user_trust_set(int on) { trust = on != 0; }
int user_trust() { return trust; }
