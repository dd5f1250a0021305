// Access rules: access.conf decides, for every connection and again for
// every login, what a channel may do.
//
// access.conf (CONFIG directory): one rule a line, "#" starts a comment,
// fields separated by ":", 4 to 6 of them:
//   host list : letters (r read, p post, i feed, a approve, l log off) : user :
//   password : newsgroups (absent: "!*") : options
// Options: con=N, speed=N or max_in=N, max_out=N, area=NAME, mb=N, users=N,
// add, addonly, and slave=N for jorsil. Unless AUTH_CASE is true, every field but the password is
// lower-cased; passwords always keep their case. Rules apply in file order;
// the last matching rule's limits win; "l" takes everything away.
//
// A rule that names a password only grants a login that gives that password
// (with AUTH_WILD, "*" stands for any password). The per-article hook has no
// outside routine in this system and refuses.
//
// The results of the last check (limits, area, limit text) are process-wide
// and must be read right after the check. Single-threaded.
#pragma once

#include <string>

// The field of a rule that holds its password (from 0).
inline constexpr int ACCESS_PASSWORD_FIELD = 3;

// What a check grants.
struct access_grant {
  std::string read_list;   // group patterns (match_list)
  std::string post_list;
  int can_read;
  int can_post;
  int can_feed;
  int authenticated;
  std::string approve_list = "";   // groups its own Approved: is honoured in
  int can_approve = 0;
};

// Limits of the last matched rule.
struct access_limits {
  int max_con;
  int max_users;
  int max_mb;
  long speed_in;
  long speed_out;
  char area[100];
};

// Re-reads access.conf (host names of feed rules become addresses unless
// NODNS or ACCESS_FORWARD false). Also resets the read size. A file that
// cannot be read, or a rule that cannot be (not 4 to 6 fields, a host item,
// a right or an option it does not know), refuses the whole file, logged
// with its line: the rules in force stay (none before the first good load;
// the server's start stops).
void access_load();
// 1 when the last access_load refused the file; why ("FILE line N: ..."),
// "" when it was accepted.
int access_load_refused();
const char* access_refusal();
// Applies every rule to a host name and address and, for a login, a user
// and password. Always 1.
int access_check(const char* name, const char* address, const char* user, const char* password,
                 access_grant* grant);
// Merges a rule's newsgroups into a list (see the .cpp for the senses).
void access_add(std::string& list, const char* groups, int add, int addonly, int matched);
// Host lists: a comma list of items, "!" before one excludes, the last
// item that matches decides. An item with digits and no letter is an address
// pattern (a.b.c.d with "*", "?", [classes] and lo-hi ranges per part, or
// a.b.c.d/n), compared only with an address; any other item is a name
// pattern (wildcards), compared with the host name. With AUTH_VIRTUAL_IP
// both texts carry "@" and the local address; an address pattern with "@"
// also names the local address, one without applies to any.
int host_list_match_peer(const char* patterns, const char* name, const char* address);
// The same list against one text, a name or an address.
int host_list_match(const char* patterns, const char* host);
int host_match(const char* pattern, const char* host);

// The rules in memory (after name resolution); for the manager and tests.
int access_rule_count();
const char* access_rule(int i);
// The rules in force that are more than blanks and comments: with none,
// nobody may connect.
int access_rules_held();
const access_limits& access_last_limits();

// The login check of AUTHINFO and friends (setuser first): 1 when the login
// passed and the channel may read or post.
int chan_login(int ch, const char* password);
int chan_can_read_group(int ch, const char* group);
// 1 when the channel's own Approved: header is honoured in the group: a
// rule with the letter a granted it (its groups as for r and p).
int chan_can_approve_group(int ch, const char* group);
void chan_set_speed_in(int ch, long n);
int chan_count_ipnum(const char* address);
int chan_count_user(const char* user);
int chan_user_elsewhere(int ch);
const char* access_login_text();
// Per-article authorization (AUTH_READART): 1 to allow.
int auth_readart(int ch, const char* group, int artnum, long size, const char* reply);
