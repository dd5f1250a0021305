// Control messages: cancel, newgroup, rmgroup, checkgroups, version and
// sendsys.
//
// Acceptance calls control_message with the Control: value before it stores
// the article: 1 stores it, 0 refuses it. What is done with each message is
// set by CONFIG control.conf, read afresh for every message (lines up to 199
// characters, lower-cased, split at ':'):
//
//   command:sender-pattern:group-list:action
//
// command is a control word or "all"; a first field opening with "#" is a
// comment; the sender pattern is one wildcard pattern; the group list is a
// match_list list with "|" for ","; the action is drop, log, mail, doit,
// mail,doit or mail,log, with the verification marks ",pgp", "pgp," and
// "verify-NAME" (a good signature by a key of the keyring in PGPPATH is
// asked for; with verify-NAME the signing key's whole user id, or its whole
// address in angle brackets, must be NAME). The last matching line wins;
// without one the action is "mail".
//
// Every message acted on leaves a line in LOGDIR control_COMMAND.ACTION;
// "mail" writes WORKAREA control.email (the article and, for mail only, the
// command to run by hand) and mails it to MANAGER as a local post file. The
// commands written for the manager to paste are made safe for a shell: the
// group and sender keep only [A-Za-z0-9.+_@%-], the quoted description loses
// '"', '`', '$', '\', '!' and control characters; each becomes '_'.
//
// A control message whose rule asks for verification is stored at once and
// acted on only when gpgv's verdict is good (a later pass of the loop, or
// the next process: the check waits on disk with the message's state and
// article, see control/pgp.h). The signature must cover Control: and
// Message-ID: with the values acted on. A newgroup of a name no new group
// may take (group_create_refusal) is refused with its reason before anything
// is logged for the manager or done.
//
// Cancels follow CANCEL_REJECT, CANCEL_DISABLE, CANCEL_USERS and
// CANCEL_REJECT_AFTER instead of control.conf. Single-threaded.
#pragma once

#include <string_view>

struct string_object;

// int control_message(const char* control, string_object* article) and
// void cancel_by_id(const char* msgid) are declared in lib/hooks.h.

// The verdict on a control message's signature (the "control" kind of
// control/pgp.h): a good one by the key its rule names is acted on.
void control_verdict(int good, const char* user_id, std::string_view checked,
                     std::string_view context);
// The cancel road: 1 stores the cancel article, 0 refuses it.
int control_cancel(const char* control, string_object* article);
// In place: the text becomes its first word that does not begin with "("
// and contains "@" (the first word split at blanks, tabs, LF, "<" and ">",
// the following ones also at "(" and ")"); unchanged when there is none. At
// most 199 characters are considered.
void control_address(char* text);
// Matches one control.conf line against the message in hand; on a match
// its action (and for checkgroups its group list as the mask) is taken. 1
// matched, 0 not.
int control_rule(const char* line);
// At start and reload: a warning (conf_warning) naming the file and line
// of each control.conf line that no message can use: one with fewer than 4
// fields (skipped), one whose action is none of the known (a message it
// matches is neither done nor mailed).
void control_conf_check();
// The next checkgroups list is taken from any sender: its mask is "*".
void control_sender_any();
// The group list of the rule that matched a checkgroups message ("" none).
const char* control_checkgroups_mask();
// Writes the feed summary to WORKAREA sys.tmp and mails it to the address.
void sendsys_reply(const char* address);

// A word for a pasted command line: every byte outside [A-Za-z0-9.+_@%-]
// becomes '_'. Static buffer (600 characters).
const char* control_shell_word(const char* text);
// The same for each blank-separated word of a text, words joined by one
// blank. Static buffer (600 characters).
const char* control_shell_words(const char* text);
// A text inside double quotes on a pasted line: '"', '`', '$', '\', '!' and
// control characters become '_'. Static buffer (600 characters).
const char* control_shell_quoted(const char* text);
