/*
 * Carries out the commands that arrive in Control: headers. control_message splits command, sender
 * and group into the shared cm, runs the control.conf lines through control_rule to settle the
 * action, and hands over to control_act, which logs, mails and then changes groups. When a rule
 * asks for a signature, state and article are packed into a context instead, and control_verdict
 * restores them into cm before control_act runs. Cancels leave this path early and go through the
 * history to db_cancel. The control_shell functions clean text for the log and the mail, each
 * returning its own static buffer.
 */
#include "control/control.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/checkgroups.h"
#include "control/pgp.h"
#include "feeds/feed.h"
#include "lib/conf_refusal.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_mail.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"
#include "lib/log.h"
#include "lib/msgid.h"
#include "lib/str.h"
#include "lib/wildmat.h"
#include "newsdb/hist.h"
#include "newsdb/item_header.h"
#include "store/db_cancel.h"
#include "store/group.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/match_list.h"

namespace {

constexpr size_t TEXT_MAX = 599;        // the message's texts
constexpr size_t COMMAND_MAX = 50;
constexpr size_t RULE_COMMAND_MAX = 90;
constexpr int RULE_LINE_MAX = 200;      // control.conf lines, with the NUL
// Leaves room in control_cancel's buffer of 592 bytes for one inserted blank: 590 characters, the
// blank and the NUL.
constexpr size_t CANCEL_TEXT_MAX = 590;
constexpr int PAIRS_MAX = 200;          // group/number pairs of a history line
constexpr size_t DESCRIPTION_MAX = 100;
constexpr size_t SUBJECT_MAX = 200;
constexpr const char* OLD_DATE = "1-Jan-95 1:01:01 GMT";
constexpr const char* VERSION = "5.4c3";
constexpr const char* SEPARATOR = "------------------------------------------------------\r\n";

// The states an action maps to.
enum control_state_kind : int { S_INVALID, S_DROP, S_LOG, S_MAIL, S_MAIL_DOIT, S_DOIT };

// The control message in hand.
struct control_state {
  char text[TEXT_MAX + 1];     // the Control: value
  char command[COMMAND_MAX + 1];  // its first word, lower-cased
  char sender[TEXT_MAX + 1];   // Sender:, else From:, bare address, lower-cased
  char group[TEXT_MAX + 1];    // second word, lower-cased; checkgroups: example group
  char action[TEXT_MAX + 1];   // "mail" until a control.conf line sets it
  char mask[TEXT_MAX + 1];     // checkgroups: the matching line's group list
  char signer[TEXT_MAX + 1];   // verify-NAME: the name the key's user id holds
  int state;                   // control_state_kind of the action
  bool verify;                 // a good signature is asked for
};

// Holds one message at a time: control_rule, control_act and control_checkgroups_mask work on
// whatever is in it, so it must be filled before they are called.
control_state cm{};
// The sender of the last cancel handled; cancel_by_id writes it.
char cancel_sender[TEXT_MAX + 1];

void copy_text(char* out, size_t size, const char* text) { strncpy0(out, text, long(size) - 1); }

bool word_char(unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; }

// A control word that can safely name a log file.
bool command_ok(const char* command) {
  if (!*command) return false;
  for (const char* p = command; *p; p++)
    if (!word_char(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Takes the verification marks out of the action.
void take_verify_marks(control_state& c) {
  // Both marks are 4 characters long: "mail,pgp" loses ",pgp" and "pgp,doit" loses "pgp,", which
  // leaves an action the table knows.
  std::string a = c.action;
  for (const char* mark : {",pgp", "pgp,"}) {
    size_t at = a.find(mark);
    if (at == std::string::npos) continue;
    a.erase(at, 4);
    c.verify = true;
  }
  std::string kept;
  size_t start = 0;
  bool had_verify = false;
  // The list is rebuilt without its verify- elements: "verify-name,mail" sets signer to "name" and
  // leaves "mail". With <= the text after the last comma is handled too, even when it is empty.
  while (start <= a.size()) {
    size_t comma = a.find(',', start);
    if (comma == std::string::npos) comma = a.size();
    std::string element = a.substr(start, comma - start);
    if (element.rfind("verify-", 0) == 0) {
      had_verify = true;
      c.verify = true;
      copy_text(c.signer, sizeof c.signer, element.c_str() + 7);
    } else {
      if (!kept.empty()) kept += ',';
      kept += element;
    }
    start = comma + 1;
  }
  // A rule that gives only verify-NAME means: do it if the signature is good.
  if (had_verify && kept.empty()) kept = "doit";
  copy_text(c.action, sizeof c.action, kept.c_str());
}

// The state of an action without its verification marks; S_INVALID for
// one that is none of the table's.
int action_state(const char* action) {
  struct entry {
    const char* action;
    int state;
  };
  // Whole strings are compared, so both orders of a pair are listed. Adding log to mail changes
  // nothing, because control_act writes its log for every state that gets that far.
  static constexpr entry table[] = {
      {"drop", S_DROP},      {"log", S_LOG},   {"mail", S_MAIL},
      {"mail,log", S_MAIL},  {"log,mail", S_MAIL}, {"mail,doit", S_MAIL_DOIT},
      {"doit,mail", S_MAIL_DOIT}, {"doit", S_DOIT},
  };
  for (const entry& e : table)
    if (std::strcmp(action, e.action) == 0) return e.state;
  return S_INVALID;
}

// Shortens "mail,doit" and "doit,mail" to "doit" in the caller's buffer, where the shorter word
// fits; control_act then names its log file after it. The wish for mail survives only in the
// returned state.
int state_of(char* action) {
  int state = action_state(action);
  if (state == S_MAIL_DOIT) std::strcpy(action, "doit");
  if (state != S_INVALID) return state;
  emsg("Invalid control.conf action (%s), must be one of drop,log,mail,doit, not a combination\n",
       action);
  return S_INVALID;
}

// The sender of an article: Sender:, else From:, reduced to its address.
void article_sender(string_object* article, char* out, size_t size) {
  copy_text(out, size, item_header(article, "Sender:"));
  if (!*out) copy_text(out, size, item_header(article, "From:"));
  control_address(out);
}

// The description of a newgroup: after "For your newsgroups file:", the
// group name, then the text after the next TAB up to CR.
std::string newgroup_description(string_object* article, const char* group) {
  std::string_view text = str_view(article);
  size_t at = text.find("For your newsgroups file:");
  // An empty group would match at once at any position, so it is refused first. Each search starts
  // where the one before it matched, and a failed one gives an empty description.
  if (at == std::string_view::npos || !*group) return "";
  at = text.find(group, at);
  if (at == std::string_view::npos) return "";
  at = text.find('\t', at);
  if (at == std::string_view::npos) return "";
  std::string_view rest = text.substr(at + 1);
  rest = rest.substr(0, rest.find('\r'));
  rest = rest.substr(0, rest.find('\n'));
  return std::string(rest.substr(0, DESCRIPTION_MAX));
}

void mail_manager(const char* path, const char* subject) {
  char cut[SUBJECT_MAX + 1];
  copy_text(cut, sizeof cut, subject);
  const char* manager = config_str(cfg::MANAGER);
  if (!lib_mail(manager, cut, path)) emsg("Failed to send %s to %s \n", path, manager);
}

// What the message does once its rule and any signature allowed it. The article is stored in any case.
// Whether the message in hand would lead to anything at all: the tests
// that need no signature, each logged as it fails. Asked again when a
// verdict comes in, as the groups may have changed meanwhile.
bool control_would_act(string_object* article) {
  const bool newgroup = std::strcmp(cm.command, "newgroup") == 0;
  const bool rmgroup_cmd = std::strcmp(cm.command, "rmgroup") == 0;
  if (rmgroup_cmd) {
    int g = group_find(cm.group);
    if (g < 0) {
      imsg("control: dropping rmgroup for nonexistent group (%s)\n", cm.group);
      return false;
    }
    if (isdeleted(g)) {
      imsg("control: dropping rmgroup for deleted group (%s)\n", cm.group);
      return false;
    }
  }
  if (newgroup || rmgroup_cmd) {
    char approved[TEXT_MAX + 1];
    copy_text(approved, sizeof approved, item_header(article, "Approved:"));
    // Only an empty Approved: is turned down: control_address leaves a text without an address as
    // it stands.
    control_address(approved);
    if (!*approved) {
      wmsg("control: Rejecting un-approved posting\n");
      return false;
    }
  }
  if (cm.state == S_INVALID || cm.state == S_DROP) return false;
  if (newgroup) {
    if (const char* why = group_create_refusal(cm.group)) {
      wmsg("control: refusing newgroup %.80s, %s\n", cm.group, why);
      return false;
    }
    const char* status = std::strstr(lib_word(cm.text, 2), "moderated") ? "m" : "y";
    int g = group_find(cm.group);
    // A live group is ignored only when its status already fits; a change between moderated and
    // unmoderated goes on to group_create, as does a deleted group.
    if (g >= 0 && !isdeleted(g)) {
      if (*status == 'm' && ismod(g)) {
        imsg("control: ignoring newgroup %s m, as it already exists\n", cm.group);
        return false;
      }
      if (*status == 'y' && !ismod(g)) {
        imsg("control: ignoring newgroup %s y, as it already exists\n", cm.group);
        return false;
      }
    }
  }
  return true;
}

// Works in a fixed order: log, mail, then the command itself. Each state stops after its own step,
// and if the log cannot be opened nothing is mailed or carried out.
void control_act(string_object* article) {
  const bool newgroup = std::strcmp(cm.command, "newgroup") == 0;
  const bool rmgroup_cmd = std::strcmp(cm.command, "rmgroup") == 0;
  if (!control_would_act(article)) return;
  std::string description;
  const char* status = std::strstr(lib_word(cm.text, 2), "moderated") ? "m" : "y";
  if (newgroup) description = newgroup_description(article, cm.group);
  // The words a manager may paste into a shell.
  std::string group = control_shell_word(cm.group);
  // Each result is copied into a string of its own, as this second control_shell_word call
  // overwrites the buffer that group was copied from.
  std::string sender = control_shell_word(cm.sender);
  std::string quoted = control_shell_quoted(description.c_str());
  std::string text = control_shell_words(cm.text);

  char name[TEXT_MAX + 100];
  // By now the command has passed command_ok and the action is one of the table's words, so
  // neither brings a slash into the file name: newgroup with doit gives control_newgroup.doit.
  std::snprintf(name, sizeof name, "control_%s.%s", cm.command, cm.action);
  std::string log_file = log_path(name);
  FILE* log = std::fopen(log_file.c_str(), "a");
  if (!log) {
    filemsg("Unable to write log file %s \n", log_file.c_str());
    return;
  }
  std::fprintf(log, "# Received at %s\n", date_text_day());
  if (newgroup)
    std::fprintf(log, "kestrick newgroup %s %s %s \"%s\"\n", group.c_str(), status, sender.c_str(),
                 quoted.c_str());
  else if (rmgroup_cmd)
    std::fprintf(log, "kestrick %s # %s \n", text.c_str(), sender.c_str());
  else
    std::fprintf(log, "# Other  %s %s %s \n", cm.action, sender.c_str(), text.c_str());
  std::fclose(log);
  if (cm.state == S_LOG) return;

  if (cm.state == S_MAIL || cm.state == S_MAIL_DOIT) {
    std::string path = work_path("control.email");
    str_save_file(article, path.c_str());
    std::string subject = "Done: " + text;
    // Only when nothing is carried out does the mail gain the command to type, and the subject
    // changes from "Done" to "Logged only".
    if (cm.state == S_MAIL) {
      string_object* hint = str_new();
      str_append(hint, SEPARATOR);
      str_append(hint, "If you choose to action this message use this command:\r\n");
      if (newgroup)
        str_printf(hint, "kestrick newgroup %s %s %s \"%s\" \r\n", group.c_str(), status,
                   sender.c_str(), quoted.c_str());
      else if (rmgroup_cmd)
        str_printf(hint, "kestrick rmgroup %s\r\n", group.c_str());
      else if (std::strcmp(cm.command, "checkgroups") == 0)
        str_append(hint, "kestrick checkgroups filename\r\n");
      else
        str_append(hint, "(no equivlent command)\r\n");
      str_append_to_file(hint, path.c_str());
      str_free(hint);
      subject = "Logged only: " + text;
    }
    mail_manager(path.c_str(), subject.c_str());
  }
  if (cm.state != S_MAIL_DOIT && cm.state != S_DOIT) return;

  // The calls below take the fields of cm, not the cleaned copies: for a group "a&b" the copy
  // reads "a_b", which is another name.
  if (rmgroup_cmd) {
    imsg("control: action=doit, rmgroup %s\n", cm.group);
    rmgroup(group_find(cm.group));
  } else if (newgroup) {
    imsg("control: action=doit, newgroup %s %s from %s\n", cm.group, status, cm.sender);
    group_create(cm.group, cm.sender, status, description.c_str());
  } else if (std::strcmp(cm.command, "version") == 0) {
    char subject[100];
    std::snprintf(subject, sizeof subject, "Version %s (%s)", VERSION, build_tag());
    std::string file = config_path("version.file");
    if (!lib_mail(cm.sender, subject, file.c_str()))
      imsg("control: no version answer sent to %s (%s)\n", cm.sender, file.c_str());
  } else if (std::strcmp(cm.command, "sendsys") == 0) {
    sendsys_reply(cm.sender);
  } else if (std::strcmp(cm.command, "checkgroups") == 0) {
    // Takes its mask from cm through control_checkgroups_mask, so cm must still hold this message.
    checkgroups_apply(article);
  }
  // Reached by every message with a doit state, including commands that change no group.
  group_save();
}

// The context of a signature check: the message's state, one field a
// line (line ends inside a field become blanks), then the article.
std::string state_context(const control_state& c, string_object* article) {
  std::string out;
  // state_from_context reads the fields back by position, so both lists must keep the same order.
  // The article comes last because it has line ends of its own.
  for (const char* field : {c.text, c.command, c.sender, c.group, c.action, c.mask, c.signer}) {
    std::string line = field;
    for (char& ch : line)
      if (ch == '\r' || ch == '\n') ch = ' ';
    out += line + "\n";
  }
  out += std::to_string(c.state) + "\n";
  out.append(str_view(article));
  return out;
}

// Reads state_context back into *c and the article; false when damaged.
bool state_from_context(std::string_view context, control_state* c, string_object* article) {
  *c = control_state{};
  struct field {
    char* out;
    size_t size;
  };
  const field fields[] = {{c->text, sizeof c->text},     {c->command, sizeof c->command},
                          {c->sender, sizeof c->sender}, {c->group, sizeof c->group},
                          {c->action, sizeof c->action}, {c->mask, sizeof c->mask},
                          {c->signer, sizeof c->signer}};
  size_t at = 0;
  for (const field& f : fields) {
    size_t end = context.find('\n', at);
    if (end == std::string_view::npos) return false;
    copy_text(f.out, f.size, std::string(context.substr(at, end - at)).c_str());
    at = end + 1;
  }
  size_t end = context.find('\n', at);
  if (end == std::string_view::npos) return false;
  // A text that is no number gives 0, which is S_INVALID, and control_would_act then stops the
  // message.
  c->state = std::atoi(std::string(context.substr(at, end - at)).c_str());
  // Not part of the context: only messages that ask for a signature are packed.
  c->verify = true;
  std::string_view rest = context.substr(end + 1);
  str_set_bytes(article, rest.data(), long(rest.size()));
  return true;
}

// Path elements: the Path: value split at blank, TAB and ",;:!@".
int path_elements(string_object* article) {
  char path[TEXT_MAX + 1];
  copy_text(path, sizeof path, item_header(article, "Path:"));
  char* words[300];
  return lib_tokenize(path, words, " \t,;:!@", 300);
}

}  // namespace

void control_address(char* text) {
  // At most the first 199 characters are searched. "Name <user@host>" splits into "Name" and
  // "user@host", and the first word with an @ replaces text; if there is none, text is left
  // unchanged.
  char copy[200];
  strncpy0(copy, text, sizeof copy - 1);
  const char* separators = " \t\n<>";
  char* save = nullptr;
  for (char* word = strtok_r(copy, separators, &save); word;
       word = strtok_r(nullptr, " \t\n<>()", &save)) {
    // Parentheses separate words only from the second word on, so just the first can still begin
    // with one; it is then skipped.
    if (word[0] == '(' || !std::strchr(word, '@')) continue;
    std::memmove(text, word, std::strlen(word) + 1);
    return;
  }
  debugmsg("control: Invalid address {%s} \n", text);
}

// Tests one line against cm and, on a match, writes its action there. control_message feeds it the
// whole file and ignores the result, so the last matching line wins.
int control_rule(const char* line) {
  char copy[RULE_LINE_MAX + 1];
  copy_text(copy, sizeof copy, line);
  lib_lower(copy);
  char* fields[20];
  int n = lib_tokenize(copy, fields, ":\r\n", 20);
  if (n < 4 || fields[0][0] == '#') return 0;
  char command[RULE_COMMAND_MAX + 1];
  copy_text(command, sizeof command, fields[0]);
  const char* sender_pattern = fields[1];
  std::string groups = fields[2];
  for (char& c : groups)
    if (c == '|') c = ',';
  // The rule's own command decides here whether groups are compared: a line for "all" can match
  // whatever its group field says.
  if (!std::strcmp(command, "newgroup") || !std::strcmp(command, "rmgroup") ||
      !std::strcmp(command, "checkgroups")) {
    if (!match_list(groups.c_str(), cm.group)) {
      debugmsg("controlx: Group didn't match {%s} {%s} \n", cm.group, groups.c_str());
      return 0;
    }
  }
  if (!pattern_match(sender_pattern, cm.sender)) {
    debugmsg("controlx: from didn't match {%s} {%s} \n", sender_pattern, cm.sender);
    return 0;
  }
  if (std::strcmp(command, "all") != 0 && std::strcmp(command, cm.command) != 0) {
    debugmsg("controlx: Command didn't match {%s} {%s} \n", cm.command, command);
    return 0;
  }
  // Still carries its pgp and verify- marks; control_message takes them out after the last line.
  copy_text(cm.action, sizeof cm.action, fields[3]);
  if (std::strcmp(cm.command, "checkgroups") == 0) {
    // The rule's group list later limits which groups checkgroups_apply may create or remove.
    copy_text(cm.mask, sizeof cm.mask, groups.c_str());
    debugmsg("controlx: Matched {%s} {%s} {%s} \n", cm.command, command, cm.group);
  }
  return 1;
}

void control_conf_check() {
  const char* path = config_path("control.conf");
  FILE* rules = std::fopen(path, "r");
  if (!rules) return;
  char line[RULE_LINE_MAX];
  // A line longer than the rules read is read on as one of its own, as
  // every message reads it; it keeps the number of the line it is part of.
  for (int number = 1; std::fgets(line, sizeof line, rules);) {
    std::string where = std::string(path) + " line " + std::to_string(number) + ": ";
    if (std::strchr(line, '\n')) number++;
    lib_lower(line);
    if (!line[std::strspn(line, " \t\r\n")]) continue;
    char* fields[20];
    int n = lib_tokenize(line, fields, ":\r\n", 20);
    if (n > 0 && fields[0][0] == '#') continue;
    if (n < 4) {
      conf_warning("control", where + std::to_string(n) +
                                  " of the 4 fields of a rule (command:sender:groups:action); skipped");
      continue;
    }
    // A scratch state, so checking the file leaves cm alone while the action goes through the same
    // steps as for a real message.
    control_state c{};
    copy_text(c.action, sizeof c.action, fields[3]);
    take_verify_marks(c);
    if (action_state(c.action) == S_INVALID)
      conf_warning("control", where + "action " + std::string(fields[3]).substr(0, 60) +
                                  " is none of drop, log, mail, doit, mail,doit, mail,log: a message it "
                                  "matches is left alone");
  }
  std::fclose(rules);
}

int control_message(const char* control, string_object* article) {
  char command[COMMAND_MAX + 1];
  copy_text(command, sizeof command, lib_word(control, 0));
  lib_lower(command);
  // "cancel<id>" is a cancel still: its own road puts the blank in.
  if (std::strncmp(command, "cancel", 6) == 0) {
    debugmsg("control: Control message {%s} \n", control);
    return control_cancel(control, article);
  }
  // The word names a log file: anything but letters, digits, '-' and '_'
  // makes it a dud.
  if (!command_ok(command)) {
    imsg("control: Dropping dud control message %s\n", control);
    return 0;
  }
  debugmsg("control: Control message {%s} \n", control);

  // Clears the action, mask and signer of the message before, which the rules need not set again.
  cm = control_state{};
  copy_text(cm.text, sizeof cm.text, control);
  copy_text(cm.command, sizeof cm.command, command);
  article_sender(article, cm.sender, sizeof cm.sender);
  lib_lower(cm.sender);
  copy_text(cm.group, sizeof cm.group, lib_word(control, 1));
  lib_lower(cm.group);

  // The rules need a group to match, and for checkgroups that is the first name of the list in the
  // body, not the second word of the Control: value.
  if (std::strcmp(command, "checkgroups") == 0) {
    std::string_view text = str_view(article);
    size_t body = text.find("\r\n\r\n");
    if (body == std::string_view::npos) {
      emsg("No body in checkgroups message\n");
      return 0;
    }
    std::string_view rest = text.substr(body + 4);
    cm.group[0] = 0;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      line = line.substr(0, line.find_first_of(" \t\r"));
      if (!line.empty()) {
        copy_text(cm.group, TEXT_MAX, std::string(line).c_str());
        break;
      }
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 1);
    }
    imsg("Checkgroups example group {%s} \n", cm.group);
  }

  // Stands when no rule matches or the file cannot be opened: the manager gets a mail and nothing
  // is carried out.
  copy_text(cm.action, sizeof cm.action, "mail");
  if (FILE* rules = std::fopen(config_path("control.conf"), "r")) {
    char line[RULE_LINE_MAX];
    while (std::fgets(line, sizeof line, rules)) control_rule(line);
    std::fclose(rules);
  }
  // Has to come before state_of, whose table knows only bare actions.
  take_verify_marks(cm);
  cm.state = state_of(cm.action);
  imsg("Applying rule (%s) (%s) (%s) (%s) %d\n", cm.command, cm.sender, cm.group, cm.action,
       cm.state);
  if (cm.verify) {
    // Nothing would be done whatever the signature says: no check waits
    // for it.
    if (!control_would_act(article)) return 1;
    char msgid[TEXT_MAX + 1];
    copy_text(msgid, sizeof msgid, item_header(article, "Message-ID:"));
    // The signature must vouch for the command itself, and for the id, so
    // that the message cannot come again under a new one.
    const pgp_cover cover[] = {{"Control", cm.text}, {"Message-ID", msgid}};
    // The state travels in the context because cm may hold another message by the time
    // control_verdict gets the answer.
    pgp_verify(article, "", msgid, "control", state_context(cm, article), cover);
    // Acted on, if at all, once the verdict is in; the article is stored.
    return 1;
  }
  control_act(article);
  return 1;
}

void control_verdict(int good, const char* user_id, std::string_view, std::string_view context) {
  control_state state;
  string_object* article = str_new();
  if (!state_from_context(context, &state, article)) {
    emsg("control: damaged signature check context, not acting on it\n");
    good = 0;
  } else if (good && *state.signer && !pgp_signer_is(user_id, state.signer)) {
    imsg("control: signed by {%s}, not by {%s}, not acting on %s\n", lib_oneline(user_id),
         state.signer, state.text);
    good = 0;
  }
  if (good) {
    // control_act reads the message from cm, not from its arguments, so this comes first.
    cm = state;
    control_act(article);
  }
  str_free(article);
}

// A return of 0 rejects the cancel article itself and 1 lets it in. CANCEL_REJECT is asked first
// and so wins over CANCEL_DISABLE.
int control_cancel(const char* control, string_object* article) {
  if (config_bool(cfg::CANCEL_REJECT)) return 0;
  if (config_bool(cfg::CANCEL_DISABLE)) return 1;
  char text[CANCEL_TEXT_MAX + 2];
  copy_text(text, CANCEL_TEXT_MAX + 1, control);
  // "cancel<id>" becomes "cancel <id>", as lib_word would otherwise find no second word. The move
  // takes the NUL along, hence the size test with one more byte.
  if (char* lt = std::strchr(text, '<'); lt && lt > text && lt[-1] != ' ' && lt[-1] != '\t') {
    size_t len = std::strlen(text);
    if (len + 1 < sizeof text) {
      std::memmove(lt + 1, lt, std::strlen(lt) + 1);
      *lt = ' ';
    }
    imsg("Inserting space in control message\n");
  }
  char id[TEXT_MAX + 1];
  copy_text(id, sizeof id, lib_word(text, 1));
  if (std::strlen(id) <= 2) {
    debugmsg("control: Message id short {%s}\n", id);
    return 0;
  }
  if (id[0] != '<') {
    debugmsg("control: Message doesn't start with a < {%s} \n", id);
    return 0;
  }
  const char* line = hist_exists(id);
  if (!line) {
    // Refused if it arrives later.
    hist_add(id, OLD_DATE, "", "");
    return 0;
  }
  article_sender(article, cancel_sender, sizeof cancel_sender);
  const char* users = config_str(cfg::CANCEL_USERS);
  // An empty CANCEL_USERS puts no limit on the sender.
  if (*users && !pattern_match(users, cancel_sender)) {
    imsg("cancel: Cancels only allowed from {%s} {%s}\n", users, cancel_sender);
    return 0;
  }
  // The line lives in the history's buffer: copy it before db_cancel.
  std::string history(line);
  bool logged = false;
  // The history line is read as pairs of group and number, one for each place the article is
  // filed. A number of 0 or less ends them, and a pair whose group is unknown is skipped.
  for (int k = 0; k < PAIRS_MAX; k++) {
    int number = hist_line_number(history.c_str(), k);
    if (number <= 0) break;
    int g = hist_line_group(history.c_str(), k);
    if (g < 0) continue;
    if (!logged) inmsg("Cancel: %.80s:%d %.90s\n", group_name(g), number, id);
    logged = true;
    // The last argument goes by position in the line, not by calls made: 0 for the first pair and
    // 1 for the rest, so only 1s are passed if the first group was skipped.
    db_cancel(g, number, cancel_sender, k == 0 ? 0 : 1);
  }
  if (config_bool(cfg::CANCEL_REJECT_AFTER)) {
    // A Path: of "host!user" has 2 elements and counts as local, so this cancel is kept although
    // the setting rejects others.
    if (path_elements(article) < 3) {
      imsg("Looks like a local control message so not rejecting after actioning\n");
      return 1;
    }
    return 0;
  }
  // Here up to 3 elements, such as "a!b!user", count as local.
  if (path_elements(article) < 4) {
    imsg("Probably a local cancel, so telling slaves\n");
    db_caches_clear();
    db_cancel_start();
    slaves_pause(1);
    slaves_pause(0);
  }
  return 1;
}

// Walks the pairs as control_cancel does, but without its settings or sender check, and an unknown
// id is not added to the history. The sender passed on is that of the last control_cancel that
// found its article, or empty before the first.
void cancel_by_id(const char* msgid) {
  const char* line = hist_exists(msgid);
  if (!line) return;
  std::string history(line);
  for (int k = 0; k < PAIRS_MAX; k++) {
    int number = hist_line_number(history.c_str(), k);
    if (number <= 0) break;
    int g = hist_line_group(history.c_str(), k);
    if (g >= 0) db_cancel(g, number, cancel_sender, k == 0 ? 0 : 1);
  }
}

// Touches the checkgroups mask alone; the sender and action in cm stay as they are.
void control_sender_any() { copy_text(cm.mask, sizeof cm.mask, "*"); }

// Points into cm, so the text changes with the next message; checkgroups_apply copies it at once.
const char* control_checkgroups_mask() { return cm.mask; }

void sendsys_reply(const char* address) {
  std::string path = work_path("sys.tmp");
  sendsys_write(path.c_str());
  lib_mail(address, "Response to your sendsys request", path.c_str());
}

// Replaces each byte outside the allowed set by one '_', so "a b;c" gives "a_b_c". The result
// lasts only until the next call, so a caller that needs two must copy the first.
const char* control_shell_word(const char* text) {
  static char out[TEXT_MAX + 1];
  size_t n = 0;
  for (const char* p = text; *p && n < TEXT_MAX; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool keep = std::isalnum(c) || std::strchr(".+_@%-", c);
    // In some locales isalnum accepts bytes above 127; the second test turns those into '_' as
    // well.
    out[n++] = keep && c < 128 ? char(c) : '_';
  }
  out[n] = 0;
  return out;
}

// Cleans word by word, as control_shell_word would turn the blanks between words into '_':
// "rmgroup  a;b" gives "rmgroup a_b". Each word is copied into joined before the next call reuses
// its buffer.
const char* control_shell_words(const char* text) {
  static char out[TEXT_MAX + 1];
  std::string joined;
  for (int i = 0;; i++) {
    const char* word = lib_word(text, i);
    if (!*word) break;
    if (!joined.empty()) joined += ' ';
    joined += control_shell_word(word);
  }
  copy_text(out, sizeof out, joined.c_str());
  return out;
}

// Meant for text placed between double quotes, so blanks are kept. The characters a shell still
// interprets there become '_', as do control characters: "cost $5" gives "cost _5".
const char* control_shell_quoted(const char* text) {
  static char out[TEXT_MAX + 1];
  size_t n = 0;
  for (const char* p = text; *p && n < TEXT_MAX; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    bool bad = c < 32 || c == 127 || std::strchr("\"`$\\!", c);
    out[n++] = bad ? '_' : char(c);
  }
  out[n] = 0;
  return out;
}
