// Local posting: a reader's POST judged and sent on.
//
// post_local runs a post through the posting rules in a fixed order (post
// log, post.add and post.pre, spammers.dat, group count and names, the first
// header line, per-group rights, unknown groups, moderation and approval,
// blocked control messages, who may cancel, distrib.conf, the quoted-line
// ratio), rewrites its head (post_header.h), writes post.rec, and routes it
// by the process role: a read-only server writes it for the master, a slave
// hands it to the master, a post bound upstream becomes a local post file
// for the posting feed, a post to a moderated group is mailed to its
// moderator, and every other post is stored here through item_store.
// Exactly one reply line goes to the reader for every post (a slave's reader
// gets the master's answer later). The master runs the same chain for a
// slave's post with the reply prefix "xtpost %d ", and the manager's cancel
// with an empty prefix.
//
// A reader acts for itself only. A post a road took is noted with its
// poster (poster.h); a reader's cancel (a cancel control, or a Supersedes)
// is obeyed only for an article the same poster posted here; a reader's
// own Approved: counts only in the moderated groups access.conf lets it
// approve (letter a), else the line goes and the post takes the moderated
// road. A slave's post on the master was judged so by the slave.
//
// The post context below is process-wide and holds the one post in progress:
// the server has one thread and post_local runs to completion. Its texts are
// bounded copies. Only the last error, the moderated group and the spam
// rejects count are meant to be read between posts. Texts returned here are
// static buffers of this unit, overwritten by the next call of the same
// function. Single-threaded.
#pragma once

struct string_object;

// The post in progress; read by the head rewrite.
struct post_context {
  int channel = -1;             // the reader's channel
  char prefix[601] = "";        // reply prefix; "" for a reader's own post
  bool from_master = false;     // the prefix is set: a slave's post on the master
  char host[600] = "";          // names the poster's host in the new head
  char user[591] = "";          // the channel's login name, "" when none
  char from[591] = "";          // the From address in angle brackets
  bool upstream = false;        // bound for the posting feed
  bool header_group = false;    // some group matched HEADER_GROUPS
  bool moderated = false;       // moderated, and no approval cleared it
  int mod_group = -1;           // last moderated group of the post
  int lines = 0;                // body lines
  char distribution[601] = "";  // from distrib.conf, "" when none
  char approved[601] = "";      // a whole Approved: line to add, "" when none
  bool drop_approved = false;   // the reader's own Approved: lines go: no right
  char error[101] = "";         // last posting error
  int spam_rejects = 0;         // local posts dropped as spam since start
};

// The process-wide post context.
post_context& post_ctx();

// 1 taken (stored, mailed, queued, handed to the master or silently
// dropped), 0 refused. The reply is sent before it returns, except on a
// slave, whose reader hears from the master.
int post_local(int ch, string_object* article, const char* prefix);
// The manager's own words post through post_local (a cancel); set around
// such a call, the post is not judged as a reader's: who may cancel an
// article and whose Approved: counts.
void post_manager_set(int on);
// Sends prefix + text as one write; the line is cut to 600 characters and
// keeps its line end.
void post_reply(int ch, const char* text);
// The last posting error text.
const char* post_error();
// Replaces the last posting error with the first 100 characters of text.
void post_error_set(const char* text);
// Sets the moderated group for post_moderator_mail callers outside
// post_local.
void post_group_set(int group);
int post_spam_rejects();

// Body lines: the lines after the first empty line (a last line without a
// line end counts too); 0 for an empty body or no empty line.
int post_count_lines(string_object* article);
// Body lines whose first character is '>' or '|'.
int post_count_quoted(string_object* article);

// 1 when the user (cut to 200 characters, any case) is the first word of a
// line of CONFIG spammers.dat ('#' starts a comment); 0 also when the file
// is missing.
int spammer_lookup(const char* user);
// Best line of CONFIG distrib.conf ("weight pattern-list distribution",
// fields split by blanks and ':') whose patterns match the group: the
// highest weight, the later line among equals. 1 with *distribution (room
// for 600 bytes) and *weight set; 0 with *weight -1 when none matched.
int distrib_lookup(const char* group, char* distribution, int* weight);
// With AUTH_STRIP_DOMAIN the name cut at its first '@' (static), else the
// text itself.
const char* post_user_name(const char* text);
// A copy of at most 200 characters cut at the first '@' (static).
const char* strip_domain(const char* text);

// Tests only: forgets the post context and the counts.
void post_local_reset();
