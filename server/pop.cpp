// POP3 login of readers and xtauthent (see pop.h).
#include "server/pop.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "feeds/manager.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "server/access.h"
#include "server/chan.h"
#include "server/login_fail.h"
#include "server/users.h"

namespace {

constexpr int NAME_MAX = 200;
constexpr int CACHE_DEFAULT = 1000;
// xtauthent's login is trusted: the rules take the user by name and never
// compare this text, which only fills the password argument.
constexpr const char* TRUSTED_LOGIN_TEXT = "quorbvintale";

// A reader waiting for its check; channel -1 when the reader has gone.
struct pop_entry {
  std::string user;
  std::string password;
  int channel;
};

std::deque<pop_entry> queue;  // oldest first; the head is the one checked
int pop_chan = -1;            // connection to the mail server
int pop_step = 0;             // 0 greeting, 1 after USER, 2 after PASS
bool in_progress = false;
time_t started = 0;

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

void close_pop() {
  if (pop_chan >= 0) chan_close_queue(pop_chan);
  pop_chan = -1;
  in_progress = false;
}

// The access rules alone decide, as when the mail server failed.
void login_by_rules(int ch, const char* user, const char* password, const char* text) {
  imsg("Trying access.conf since pop lookup failed for %s\n", user);
  if (chan_login(ch, password)) {
    chan_puts(ch, "281 Ok\r\n");
  } else {
    char reply[400];
    std::snprintf(reply, sizeof reply, "502 Authentication error, %s\r\n", text);
    chan_puts(ch, reply);
  }
  release(ch);
}

void lower(std::string& s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
}

}  // namespace

void pop_init() {
  if (!cache.empty()) return;
  long size = config_num(cfg::AUTH_POPCACHE);
  cache.assign(size > 0 ? size_t(size) : size_t(CACHE_DEFAULT), cache_slot{});
  cache_used = 0;
  cache_wrap = 0;
}

int pop_queue_length() { return int(queue.size()); }

// ---- Login ------------------------------------------------------------------------

int pop_login(int ch, const char* user, const char* password) {
  pop_init();
  if (pop_cache_check(user, password)) {
    pop_accept(ch, user, password);
    return 1;
  }
  if (int(queue.size()) > POP_QUEUE_MAX) {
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
  queue.push_back(pop_entry{user, password, ch});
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
      chan_puts(ch, "281 Ok\r\n");
  } else {
    chan_puts(ch, "502 Authentication error\r\n");
  }
  user_trust_set(0);
}

void pop_fail(const char* text) {
  emsg("%s\n", text);
  close_pop();
  if (queue.empty()) return;
  pop_entry& head = queue.front();
  if (head.channel >= 0) {
    login_by_rules(head.channel, head.user.c_str(), head.password.c_str(), text);
  } else {
    imsg("Trying access.conf since pop lookup failed for %s\n", head.user.c_str());
  }
  pop_queue_pop();
}

void pop_queue_pop() {
  if (queue.empty()) return;
  queue.pop_front();
  while (!queue.empty() && queue.front().channel < 0) queue.pop_front();
  pop_step = 0;
}

void pop_channel_closed(int ch) {
  if (ch < 0) return;
  bool reader_checked = in_progress && !queue.empty() && queue.front().channel == ch;
  for (pop_entry& e : queue) {
    if (e.channel != ch) continue;
    e.channel = -1;
    e.user.clear();
    e.password.clear();
  }
  if (in_progress && (ch == pop_chan || reader_checked)) pop_fail("Connection closed");
}

// ---- The dialogue -------------------------------------------------------------------

const char* pop_host_for_user() {
  static char host[600];
  host[0] = 0;
  if (queue.empty()) return host;
  const std::string& user = queue.front().user;
  std::string list = config_str(cfg::AUTH_POPHOST);
  if (list.size() > 599) list.resize(599);
  size_t at = user.find('@');
  if (at == std::string::npos) {
    std::string first = list.substr(0, list.find(','));
    size_t eq = first.find('=');
    strncpy0(host, (eq == std::string::npos ? first : first.substr(eq + 1)).c_str(), 599);
    return host;
  }
  std::string domain = user.substr(at + 1, NAME_MAX);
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
  static char name[NAME_MAX + 1];
  strncpy0(name, user, NAME_MAX);
  name[std::strcspn(name, "@")] = 0;
  return name;
}

void pop_auth_step() {
  if (in_progress) {
    if (nntp_loop_time() - started > POP_TIMEOUT)
      pop_fail("Timeout waiting for pop response, try later");
    else if (!nntp_isopen(pop_chan))
      pop_fail("Could not open connection to pop server, try later");
    return;
  }
  // Readers that hung up while held are dropped before their turn.
  while (!queue.empty()) {
    int reader = queue.front().channel;
    if (reader >= 0 && nntp_peer_closed(reader)) chan_close_now(reader);
    if (queue.front().channel >= 0) break;
    queue.pop_front();
  }
  if (queue.empty()) return;
  const char* host = pop_host_for_user();
  if (!*host) {
    pop_fail("Invalid domain for pop lookups sorry");
    return;
  }
  char target[700];
  std::snprintf(target, sizeof target, "%s:110", host);
  imsg("Open pop connection (%s) \n", target);
  started = nntp_loop_time();
  pop_chan = nntp_open(target);
  if (pop_chan < 0) {
    pop_fail("Could not open connection to pop server, try later");
    return;
  }
  pop_step = 0;
  in_progress = true;
  chan_set_state(pop_chan, C_POP_READ);
}

int pop_auth_reply(int ch, char* record, int length) {
  if (ch != pop_chan || !in_progress || queue.empty()) return 1;
  char line[200];
  strncpy0(line, record, length < 199 ? length : 199);
  line[std::strcspn(line, "\r")] = 0;
  line[std::strcspn(line, "\n")] = 0;
  debugmsg("pop: Response (%s)\n", line);
  pop_entry& head = queue.front();
  if (head.channel < 0) return 1;
  char text[400];
  if (pop_step == 0 || pop_step == 1) {
    if (line[0] != '+') {
      std::snprintf(text, sizeof text, "Bad pop welcome message (%s)", line);
      pop_fail(text);
      return 1;
    }
    std::string out = pop_step == 0 ? "USER " + std::string(pop_user_name(head.user.c_str()))
                                     : "PASS " + head.password;
    out += "\r\n";
    // Straight to the socket: the channel's write path may log or trace
    // what it sends.
    nntp_write_str(ch, out.c_str());
    pop_step++;
    return 1;
  }
  bool refused = std::strstr(line, "[AUTH]") != nullptr;
  bool accepted = line[0] == '+' || std::strstr(line, "get lock") ||
                  std::strstr(line, "already connected");
  if (refused || !accepted) {
    pop_fail(line);
    return 1;
  }
  imsg("Pop lookup succeeded %s\n", line);
  nntp_write_str(ch, "QUIT\r\n");
  close_pop();
  pop_entry done = head;
  pop_cache_add(done.user.c_str(), done.password.c_str());
  pop_accept(done.channel, done.user.c_str(), done.password.c_str());
  release(done.channel);
  pop_queue_pop();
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
  char address[600], user[600], password[600];
  strncpy0(address, lib_word(line, 1), 599);
  strncpy0(user, lib_word(line, 2), 599);
  strncpy0(password, lib_word(line, 3), 599);
  if (manager_login_try(ch, password, manager_forms::plain) != manager_login::plain) {
    chan_puts(ch, "502 Authentication error, kestrick_pass set incorrectly in torvaweb.ini get it "
                  "from kestrick.pass file\r\n");
    if (login_fail_note(ch, login_kind::manager)) {
      emsg("ncmd: %d xtauthent failures from %s, closing\n", LOGIN_FAILURES_MAX,
           chan_ipname(ch));
      chan_close_queue(ch);
    }
    return 1;
  }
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
