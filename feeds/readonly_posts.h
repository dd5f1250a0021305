// Posts of read-only servers: the spool owner picks up the post files they
// leave in the work area.
#pragma once

// The pickup step (background pass, every second and every 10 s).
void readonly_posts();

struct string_object;

// Stores the posts of one post%d.do file, then deletes it.
void readonly_post_file(const char* path);
// One post (CR LF line ends): mailed to the moderator, stored, or set
// aside in post.rdr (not saved, tried again) or post.er (refused).
void readonly_post_store(string_object* article);
// 1 when the post names a moderated group and was handled (mailed,
// refused, or set aside in post.er when the mail could not be queued)
// here; 0 to store it.
int readonly_post_moderated(string_object* article);
// A moderated article of a UUCP batch: 1 when mailed to the moderator.
int uucp_post_moderated(string_object* article);
