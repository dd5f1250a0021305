// UUCP batch output of uucp feeds.
#pragma once

struct string_object;

// Appends one article to the feed's batch.
void uucp_add(int feed, string_object* item);
// Finishes the feed's batch when it holds articles.
void uucp_batch_close(int feed);
