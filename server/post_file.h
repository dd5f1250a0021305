// Moderated groups and posting-feed files: local posts that leave the server
// as local post files, mailed to a moderator or queued on the posting feed.
#pragma once

struct string_object;

// The moderator's address template of the group from moderators.conf
// (MANAGER when none matches). Static, valid until the next call.
const char* moderator_address(const char* group);
// Mails the article to the moderator of the post's moderated group
// (post_group_set); 1 done, 0 with the reason as the last posting error.
int post_moderator_mail(string_object* article);
// int post_to_file(string_object*, const char* recipient, int smtp) is
// declared in lib/hooks.h.
