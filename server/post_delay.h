// Posting-rate delay: a host that posts often waits before its post is read.
#pragma once

// Counts one post for the address; the seconds its post must wait (0: none).
int spam_post_delay(const char* address);
// Once a minute: the post counts of the hosts decay.
void spam_post_decay();
