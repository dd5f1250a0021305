// The manager protocol: "fcmd_login" and "fcmd".
#include "manager/manager.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/hooks.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/manager_key.h"
#include "lib/manager_password.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "nntp/ncmd_text.h"
#include "server/chan.h"
#include "server/chan_admit.h"
#include "server/login_fail.h"
#include "server/master.h"
#include "server/slave.h"

namespace {

// The word being run answers later (manager_answer_later): its closing line
// is not sent when it returns.
bool answer_held = false;
// The word being run answers without waiting for the slaves.
bool answer_unsynced = false;

void copy_word(char* dst, const char* line, int n) {
  strncpy0(dst, lib_word(line, n), MANAGER_WORD_MAX);
}

// The word is the answer under the secret for the purpose, the challenge
// and the words. No challenge, no answer: one is given by fcmd_login and
// used by one line.
bool answer_given(const char* given, const char* secret, manager_purpose purpose,
                  std::string_view challenge, std::string_view words) {
  if (challenge.empty() || !secret[0]) return false;
  std::string answer = manager_answer(secret, purpose, challenge, words);
  bool ok = manager_secret_equal(given, answer.c_str());
  explicit_bzero(answer.data(), answer.size());
  return ok;
}

// The word proves the manager key: as it is when plain counts, as the
// answer under it for the purpose when hashed does.
bool key_given(const char* given, bool plain, bool hashed, manager_purpose purpose,
               std::string_view challenge, std::string_view words) {
  char key[MANAGER_KEY_SIZE + 1];
  strncpy0(key, manager_key(), MANAGER_KEY_SIZE);
  bool ok = (plain && manager_secret_equal(given, key)) ||
            (hashed && answer_given(given, key, purpose, challenge, words));
  explicit_bzero(key, sizeof key);
  return ok;
}

// The line after its answer word (the second): what a hashed answer covers.
const char* after_answer(const char* line) {
  const char* p = line;
  for (int word = 0; word < 2; word++) {
    while (*p == ' ' || *p == '\t') p++;
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  return p;
}

}  // namespace

// A slave runs the words its master sends over the link for every process;
// the master reads no answer there.
void manager_reply(int ch, const char* text) {
  if (!master_is_link(ch)) ncmd_text_put(ch, text);
}

void manager_replyf(int ch, const char* format, ...) {
  if (master_is_link(ch)) return;
  va_list ap;
  va_start(ap, format);
  ncmd_text_vprintf(ch, format, ap);
  va_end(ap);
}

void manager_refuse(int ch, const char* text) {
  bool coded = lib_isdigit(static_cast<unsigned char>(text[0])) &&
               lib_isdigit(static_cast<unsigned char>(text[1])) &&
               lib_isdigit(static_cast<unsigned char>(text[2])) && text[3] == ' ';
  if (coded) {
    manager_reply(ch, text);
    return;
  }
  manager_replyf(ch, "500 %s", text + std::strspn(text, " \t"));
}

void manager_refusef(int ch, const char* format, ...) {
  char text[4001];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  manager_refuse(ch, text);
}

void manager_unknown(int ch) { manager_reply(ch, "181 Unknown Manager command, try HELP\r\n"); }

void manager_answer_later(int ch) {
  answer_held = true;
  // The client's next lines (kestrick's quit) wait for the answer.
  nntp_set_noselect(ch, 1);
}

void manager_answer_unsynced() { answer_unsynced = true; }

void manager_answer_end(int ch) {
  nntp_set_noselect(ch, 0);
  if (chan_isopen(ch)) manager_reply(ch, "281 Completed\r\n");
}

const char* manager_log_text(const char* line) {
  static char text[MANAGER_REST_MAX + 1];
  char word[MANAGER_WORD_MAX + 1];
  copy_word(word, line, 2);
  lib_lower(word);
  if (std::strcmp(word, "password") == 0) {
    std::snprintf(text, sizeof text, "password XXXXX");
  } else if (std::strcmp(word, "test_access") == 0) {
    char host[MANAGER_WORD_MAX + 1];
    char user[MANAGER_WORD_MAX + 1];
    copy_word(host, line, 3);
    copy_word(user, line, 4);
    std::snprintf(text, sizeof text, "test_access %s %s XXXXX", host, user);
  } else {
    strncpy0(text, lib_rest(line, 2), MANAGER_REST_MAX);
  }
  return text;
}

int fcmd_hash_code(int ch, const char*) {
  std::string challenge = manager_challenge();
  if (challenge.empty()) {
    emsg("ncmd: no random bytes for a manager challenge\n");
    chan_puts(ch, "403 No challenge can be made now, try again later\r\n");
    return 1;
  }
  chan_set_challenge(ch, challenge.c_str());
  char reply[80];
  std::snprintf(reply, sizeof reply, "388 %s is hash code\r\n", challenge.c_str());
  chan_puts(ch, reply);
  return 1;
}

void manager_split(const char* line, manager_line* m) {
  m->line = line;
  copy_word(m->word, line, 2);
  lib_lower(m->word);
  copy_word(m->arg1, line, 3);
  copy_word(m->arg2, line, 4);
  copy_word(m->arg3, line, 5);
}

manager_login manager_login_check(const char* given, std::string_view challenge,
                                  std::string_view words) {
  char expected[100];
  strncpy0(expected, manager_password(), sizeof expected - 1);
  manager_login result = manager_login::refused;
  if (!expected[0]) return result;
  if (manager_secret_equal(given, expected))
    result = manager_login::plain;
  else if (answer_given(given, expected, manager_purpose::word, challenge, words))
    result = manager_login::hashed;
  explicit_bzero(expected, sizeof expected);
  return result;
}

bool manager_key_proved(int ch, const char* line) {
  return key_given(lib_word(line, 1), true, true, manager_purpose::word, chan_challenge(ch),
                   after_answer(line));
}

manager_login manager_login_try(int ch, const char* given, manager_forms forms,
                                std::string_view challenge, std::string_view words) {
  bool answer_only = forms == manager_forms::key_answer;
  bool hashed = forms == manager_forms::plain_or_hashed || answer_only;
  // An fcmd answer is no xtauthent answer, nor the other way round.
  manager_purpose purpose = answer_only ? manager_purpose::xtauthent : manager_purpose::word;
  if (key_given(given, !answer_only, hashed, purpose, challenge, words)) {
    // A key holder takes no reader's place (server/chan_admit.h).
    chan_admit_proven(ch);
    return manager_login::key;
  }
  // The links and xtauthent take the key alone: they are no door to guess
  // the password by.
  if (forms == manager_forms::link || answer_only) return manager_login::refused;
  const char* address = chan_ipnum(ch);
  bool exempt = chan_is_trusted(ch);
  if (!exempt) {
    login_gate gate = login_lock_gate(login_kind::manager, address);
    if (gate.left > 0) {
      debugmsg("ncmd: manager password from %s not looked at, held %ld more seconds\n", address,
               gate.left);
      return gate.clean ? manager_login::held : manager_login::locked;
    }
  }
  manager_login login = manager_login_check(given, challenge, words);
  if (login == manager_login::hashed && !hashed) login = manager_login::refused;
  if (!exempt && login == manager_login::refused) login_lock_note(login_kind::manager, address);
  if (!exempt && login != manager_login::refused) login_lock_good(login_kind::manager, address);
  return login;
}

void manager_password_failed(int ch, const char* what) {
  if (!login_fail_note(ch, login_kind::manager)) return;
  login_fail_log(login_kind::manager, "ncmd: %d %s failures from %s, closing\n", LOGIN_FAILURES_MAX,
                 what, chan_ipname(ch));
  chan_close_queue(ch);
}

namespace {

// Runs the word; on a master, a word for every process goes on to the
// slaves, and the answer of one that is not the process's own waits until
// every linked slave has applied what came before it.
void manager_run(int ch, const manager_line& m, manager_reach reach) {
  answer_held = false;
  answer_unsynced = false;
  if (!manager_words(ch, m, manager_section::first) &&
      !manager_maintenance(ch, m.word, m.arg1) &&
      !manager_words(ch, m, manager_section::rest))
    manager_unknown(ch);
  if (!is_reader() && reach == manager_reach::every) {
    if (std::strcmp(m.word, "reload") == 0)
      slaves_reload();
    else
      slaves_run(lib_rest(m.line, 2));
  }
  if (!is_reader() && reach != manager_reach::own && !answer_held && !answer_unsynced)
    slave_sync_begin(ch, now());
  if (!answer_held) manager_reply(ch, "281 Completed\r\n");
  answer_held = false;
}

}  // namespace

int manager_command(int ch, const char* line) {
  char password[MANAGER_WORD_MAX + 1];
  copy_word(password, line, 1);
  // Taken whatever comes of it: a challenge serves one line, so an answer
  // seen on the way proves nothing again.
  std::string challenge = chan_take_challenge(ch);
  manager_login login = manager_login_try(ch, password, manager_forms::plain_or_hashed, challenge,
                                          after_answer(line));
  // A locked-out guesser's lines are not looked at, and not logged either:
  // it could otherwise fill the log as fast as it can send.
  bool unseen = login == manager_login::locked || login == manager_login::held;
  if (!unseen) imsg("Manager Command (fcmd PASSWORD %s)\n", manager_log_text(line));
  if (login == manager_login::hashed) imsg("Manager logged in using hashed password %s\n", password);
  if (login == manager_login::key) imsg("Manager logged in using the manager key\n");
  std::memset(password, 0, sizeof password);
  if (login == manager_login::refused || unseen) {
    // A locked-out address gets the same answer as a wrong password, so
    // the answer tells nothing of the password it gave; one without
    // failures of its own that others' guesses hold is told to try again.
    if (login == manager_login::held)
      manager_reply(ch, LOGIN_BUSY_REPLY);
    else if (!manager_key()[0])
      // The server's own programs prove the key: a key it cannot have is
      // the file to mend, not the password's.
      manager_reply(ch, "481 Cannot access manager.key, check torva.conf and file protections \r\n");
    else
      manager_reply(ch, "481 Cannot access kestrick.pass, check torva.conf and file protections \r\n");
    if (login == manager_login::refused)
      login_fail_log(login_kind::manager,
                     "ncmd: Password failure {%s} does not match kestrick.pass \n", "XXXXX");
    manager_reply(ch, "281 Completed\r\n");
    // A connection that keeps trying is closed as well.
    manager_password_failed(ch, "manager password");
    return 1;
  }

  manager_line m;
  manager_split(line, &m);
  manager_reach reach = manager_word_reach(m.word);
  // What the whole group serves changes through the master, whichever
  // process the word was sent to; the master's answer is this one.
  if (reach != manager_reach::own && is_slave() && !master_is_link(ch)) {
    master_manager_relay(ch, lib_rest(line, 2));
    return 1;
  }
  manager_run(ch, m, reach);
  return 1;
}

int manager_relayed(int ch, const char* words) {
  std::string line = std::string("fcmd - ") + words;
  imsg("Manager Command handed over by a slave (%s)\n", manager_log_text(line.c_str()));
  manager_line m;
  manager_split(line.c_str(), &m);
  manager_run(ch, m, manager_word_reach(m.word));
  return 1;
}
