// Moderated groups and posting-feed files: local posts that leave the server
// as local post files, mailed to a moderator or queued on the posting feed.
//
// A local post file is WORKAREA/local_N.itm: the article bytes as they are,
// after one "To: <recipient>\r\n" line when it is meant as mail. N comes from
// WORKAREA/local.cnt (the next number, "N\n"); a number whose file still
// exists is never reused, so a queue record "#local:N" names one article
// only. The file lives until its feed has sent it (post_file_remove).
//
// The first post_to_file of a process that finds a number above 500 clears
// the old files that no queue file names any more and starts again at 1.
//
// Returned texts and the loaded string object belong to this unit and are
// overwritten by the next call of the same function. Single-threaded.
#pragma once

struct string_object;

// The moderator's address template of the group from CONFIG
// moderators.conf: the second word of the first line of exactly two words
// (split at ':', blank, TAB, CR and LF; the line lower-cased; '#' first:
// a comment) whose pattern list (match_list) takes the group; MANAGER when
// none matches or the file is missing. Static, up to 599 characters.
const char* moderator_address(const char* group);
// The recipient for a group: the template with its first "%s" replaced by
// the group name with every '.' turned into '-'; any other '%' stays.
// Static, up to 599 characters.
const char* moderator_recipient(const char* group);
// Mails the article to the moderator of the post's moderated group
// (post_group_set); 1 done, 0 with the reason as the last posting error.
int post_moderator_mail(string_object* article);
// int post_to_file(string_object*, const char* recipient, int smtp) is
// declared in lib/hooks.h: writes the next local post file (with the "To:"
// line when a recipient is given) and queues "#local:N" on the SMTP feed
// (smtp 1) or the posting feed (smtp 0). 1 queued; 0 when the file cannot
// be written or no feed takes it (the file is then removed), with the
// reason as the last posting error.

// At start (the writer): deletes the local post files that no queue of a
// feed (the posting feed, the mail feed) names and that are older than a
// day; a file a queue names waits for its sender.
void post_files_clean();
// The path of local_N.itm in the work area (static, shared).
const char* post_file_path(int n);
// Writes "To: recipient\r\n" (CR and LF dropped from the recipient) when a
// recipient is given, then the article. 1 or 0.
int post_file_write(const string_object* article, const char* path, const char* recipient);
// int post_file_remove(int n) and void spam_report_mail(string_object*) are
// declared in lib/hooks.h.

// The text of local_N.itm with every line ending in CR LF, or null (logged)
// when it cannot be read. The object is this unit's, reused by every call.
string_object* post_file_load(int n);

// Forgets the process-wide counter state (the clean-up runs again); tests.
void post_file_reset();
