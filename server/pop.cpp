// POP3 login of readers and xtauthent (see pop.h).
#include "server/pop.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_mail.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "manager/manager.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/chan_admit.h"
#include "server/login_fail.h"
#include "server/users.h"

namespace {

// A login name, and its domain, are read up to this length.
constexpr int POP_LOGIN_MAX = 200;
// xtauthent's login is trusted: the rules take the user by name and never
// compare this text, which only fills the password argument.
constexpr const char* TRUSTED_LOGIN_TEXT = "quorbvintale";

std::list<pop_lookup> lookups;  // oldest first; stable while handlers run

struct cache_slot {
  std::string user;  // empty in a free slot
  std::string password;
};
std::vector<cache_slot> cache;
int cache_used = 0;
int cache_wrap = 0;

bool has_control(const std::string& text) {
  for (unsigned char c : text)
    if (c < 32 || c == 127) return true;
  return false;
}

void release(int ch) {
  if (ch >= 0) nntp_set_noselect(ch, 0);
}

void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// The check is over: its connection closes once written out, and the
// password goes. Marked first, so that nothing it calls ends it again.
void end_lookup(pop_lookup& l) {
  l.ended = true;
  int conn = l.conn;
  l.conn = -1;
  if (conn >= 0) chan_close_queue(conn);
}

// The reply once the access rules have decided alone.
void rules_answer(int ch, int ok, const char* text) {
  release(ch);
  if (ok) {
    authinfo_accept(ch);
  } else {
    char reply[400];
    std::snprintf(reply, sizeof reply, "481 Authentication error, %s\r\n", text);
    authinfo_refuse(ch, reply);
  }
}

// The access rules alone decide, as when the mail server failed; they may
// wait for a RADIUS server of their own.
void login_by_rules(int ch, const char* user, const char* password, const char* text) {
  imsg("Trying access.conf since pop lookup failed for %s\n", user);
  int ok = user_login_async(ch, password, rules_answer, text);
  if (ok >= 0) rules_answer(ch, ok, text);
}

void lower(std::string& s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
}

pop_lookup* lookup_on(int conn) {
  for (pop_lookup& l : lookups)
    if (!l.ended && l.conn == conn) return &l;
  return nullptr;
}

// Opens the mail server connection of a check.
void pop_open(pop_lookup& l) {
  l.started = nntp_loop_time();
  const char* host = pop_host_for_user(l.user.c_str());
  if (!*host) {
    pop_fail(l, "Invalid domain for pop lookups sorry");
    return;
  }
  // The reserve of slots is not the readers' to spend on their checks.
  if (!chan_reader_room()) {
    pop_fail(l, "No channel free for the pop server, try later");
    return;
  }
  char target[700];
  std::snprintf(target, sizeof target, "%s:%d", host, pop_port());
  imsg("Open pop connection (%s) \n", target);
  int conn = nntp_open(target);
  if (conn < 0) {
    pop_fail(l, "Could not open connection to pop server, try later");
    return;
  }
  l.conn = conn;
  l.step = 0;
  chan_set_state(conn, C_POP_READ);
}

}  // namespace

void pop_init() {
  if (!cache.empty()) return;
  cache.assign(size_t(config_num(cfg::AUTH_POPCACHE)), cache_slot{});
  cache_used = 0;
  cache_wrap = 0;
}

int pop_queue_length() {
  int n = 0;
  for (const pop_lookup& l : lookups)
    if (!l.ended) n++;
  return n;
}

// ---- Login ------------------------------------------------------------------------

int pop_login(int ch, const char* user, const char* password) {
  pop_init();
  if (pop_cache_check(user, password)) {
    pop_accept(ch, user, password);
    return 1;
  }
  if (pop_queue_length() > POP_QUEUE_MAX) {
    chan_puts(ch, "502 Authentication error, pop server not responding\r\n");
    emsg("POP lookup queue is full, pop server must be failing\n");
    return 0;
  }
  // A line end in a name or password would smuggle a command to the mail
  // server.
  if (has_control(user) || has_control(password)) {
    login_by_rules(ch, user, password, "Invalid characters in user or password");
    return 1;
  }
  nntp_set_noselect(ch, 1);
  lookups.push_back(pop_lookup{user, password, ch, -1, 0, 0, false});
  pop_auth_step();
  return 1;
}

void pop_accept(int ch, const char* user, const char* password) {
  (void)user;
  user_trust_set(1);
  release(ch);
  if (chan_login(ch, password)) {
    user_trust_set(0);
    if (config_bool(cfg::USER_SINGLE) && chan_user_elsewhere(ch))
      chan_puts(ch, "502 Authentication error, you are already connected from another address\r\n");
    else
      authinfo_accept(ch);
  } else {
    // The mail server took the password: the rules refuse the user, no guess.
    chan_puts(ch, "481 Authentication error\r\n");
  }
  user_trust_set(0);
}

void pop_fail(pop_lookup& l, const char* text) {
  if (l.ended) return;
  emsg("%s\n", text);
  end_lookup(l);
  if (l.reader >= 0)
    login_by_rules(l.reader, l.user.c_str(), l.password.c_str(), text);
  else
    imsg("Trying access.conf since pop lookup failed for %s\n", l.user.c_str());
  wipe(l.password);
}

void pop_queue_pop() {
  lookups.remove_if([](const pop_lookup& l) { return l.ended; });
}

void pop_channel_closed(int ch) {
  if (ch < 0) return;
  for (pop_lookup& l : lookups) {
    if (l.ended) continue;
    if (l.reader == ch) {
      l.reader = -1;
      pop_fail(l, "Connection closed");
    } else if (l.conn == ch) {
      l.conn = -1;  // closing already
      pop_fail(l, "Connection closed");
    }
  }
}

// ---- The dialogue -------------------------------------------------------------------

const char* pop_host_for_user(const char* user_in) {
  static char host[600];
  host[0] = 0;
  std::string user = user_in ? user_in : "";
  std::string list = config_str(cfg::AUTH_POPHOST);
  if (list.size() > 599) list.resize(599);
  size_t at = user.find('@');
  if (at == std::string::npos) {
    std::string first = list.substr(0, list.find(','));
    size_t eq = first.find('=');
    strncpy0(host, (eq == std::string::npos ? first : first.substr(eq + 1)).c_str(), 599);
    return host;
  }
  std::string domain = user.substr(at + 1, POP_LOGIN_MAX);
  lower(domain);
  lower(list);
  size_t pos = 0;
  bool first = true;
  while (pos <= list.size()) {
    size_t end = list.find_first_of(first ? ",\r\n " : ",\r\n", pos);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(pos, end - pos);
    first = false;
    size_t eq = entry.find('=');
    std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (name == domain) {
      strncpy0(host, (eq == std::string::npos ? entry : entry.substr(eq + 1)).c_str(), 599);
      return host;
    }
    pos = end + 1;
  }
  emsg("User attempted to use invalid pop server (%s)\n", user.c_str());
  return host;
}

const char* pop_user_name(const char* user) {
  static char name[POP_LOGIN_MAX + 1];
  strncpy0(name, user, POP_LOGIN_MAX);
  name[std::strcspn(name, "@")] = 0;
  return name;
}

void pop_auth_step() {
  pop_queue_pop();
  time_t now = nntp_loop_time();
  for (pop_lookup& l : lookups) {
    if (l.ended) continue;
    // A reader that hung up while held is not read, so it is asked.
    if (l.reader >= 0 && nntp_peer_closed(l.reader)) chan_close_now(l.reader);
    if (l.ended) continue;
    if (l.started == 0)
      pop_open(l);
    else if (now - l.started > POP_TIMEOUT)
      pop_fail(l, "Timeout waiting for pop response, try later");
    else if (!nntp_isopen(l.conn))
      pop_fail(l, "Could not open connection to pop server, try later");
  }
}

int pop_auth_reply(int ch, char* record, int length) {
  pop_lookup* found = lookup_on(ch);
  if (!found) return 1;
  pop_lookup& l = *found;
  char line[200];
  strncpy0(line, record, length < 199 ? length : 199);
  line[std::strcspn(line, "\r")] = 0;
  line[std::strcspn(line, "\n")] = 0;
  debugmsg("pop: Response (%s)\n", line);
  if (l.reader < 0) return 1;
  char text[400];
  if (l.step == 0 || l.step == 1) {
    if (line[0] != '+') {
      std::snprintf(text, sizeof text, "Bad pop welcome message (%s)", line);
      pop_fail(l, text);
      return 1;
    }
    std::string out = l.step == 0 ? "USER " + std::string(pop_user_name(l.user.c_str()))
                                   : "PASS " + l.password;
    out += "\r\n";
    // Straight to the socket: the channel's write path may log or trace
    // what it sends.
    nntp_write_str(ch, out.c_str());
    explicit_bzero(out.data(), out.size());
    l.step++;
    return 1;
  }
  bool refused = std::strstr(line, "[AUTH]") != nullptr;
  bool accepted = line[0] == '+' || std::strstr(line, "get lock") ||
                  std::strstr(line, "already connected");
  if (refused || !accepted) {
    pop_fail(l, line);
    return 1;
  }
  imsg("Pop lookup succeeded %s\n", line);
  nntp_write_str(ch, "QUIT\r\n");
  end_lookup(l);
  pop_cache_add(l.user.c_str(), l.password.c_str());
  int reader = l.reader;
  pop_accept(reader, l.user.c_str(), l.password.c_str());
  release(reader);
  wipe(l.password);
  return 1;
}

// ---- The login cache ------------------------------------------------------------------

int pop_cache_find(const char* user) {
  for (size_t i = 0; i < cache.size(); i++)
    if (!cache[i].user.empty() && cache[i].user == user) return int(i);
  return -1;
}

int pop_cache_check(const char* user, const char* password) {
  int i = pop_cache_find(user);
  if (i < 0 || cache[size_t(i)].password != password) return 0;
  imsg("Found user (%s) in cache\n", user);
  return 1;
}

void pop_cache_add(const char* user, const char* password) {
  pop_init();
  int i = pop_cache_find(user);
  if (i < 0) {
    if (cache_used < int(cache.size())) {
      i = cache_used++;
    } else {
      i = cache_wrap++;
      if (cache_wrap >= int(cache.size())) cache_wrap = 0;
    }
  }
  cache[size_t(i)] = cache_slot{user, password};
}

int pop_cache_forget(const char* user) {
  int i = pop_cache_find(user);
  if (i < 0) return 0;
  cache[size_t(i)] = cache_slot{};
  return 1;
}

void pop_cache_clear() {
  for (cache_slot& s : cache) s = cache_slot{};
}

// ---- xtauthent --------------------------------------------------------------------------

int ncmd_xtauthent(int ch, const char* line) {
  char address[600], user[600], answer[600];
  strncpy0(address, lib_word(line, 1), 599);
  strncpy0(user, lib_word(line, 2), 599);
  strncpy0(answer, lib_word(line, 3), 599);
  // The answer to this connection's challenge under the manager key, over
  // the address and the user it vouches for: it cannot be guessed, nor
  // recorded and given again, nor moved to another client.
  std::string challenge = chan_take_challenge(ch);
  std::string words = std::string(address) + " " + user;
  manager_login login = manager_login_try(ch, answer, manager_forms::key_answer, challenge, words);
  explicit_bzero(answer, sizeof answer);
  if (login != manager_login::key) {
    chan_puts(ch, "502 Authentication error, the web reader's manager_key does not match the "
                  "server's manager.key\r\n");
    manager_password_failed(ch, "xtauthent");
    return 1;
  }
  // The client's address counts its logins and posts; the access rules go
  // on judging the web reader unless the administrator asks otherwise.
  if (!config_bool(cfg::WEB_CLIENT_RULES)) chan_keep_rules_peer(ch);
  nntp_realip(ch, address);
  if (nntp_closing(ch)) return 1;
  if (std::strcmp(user, "(none)") == 0) {
    chan_puts(ch, "281 Ok, Authentication accepted\r\n");
    return 1;
  }
  setuser(ch, user);
  user_trust_set(1);
  if (chan_login(ch, TRUSTED_LOGIN_TEXT)) {
    user_trust_set(0);
    if (config_bool(cfg::USER_SINGLE) && chan_user_elsewhere(ch))
      chan_puts(ch, "502 Authentication error, you are already connected from another address\r\n");
    else
      chan_puts(ch, "281 Ok, Authentication accepted\r\n");
  } else {
    chan_puts(ch, "502 Authentication error\r\n");
  }
  user_trust_set(0);
  return 1;
}
