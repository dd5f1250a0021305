// Read-only servers and work-area signal files.
#pragma once

struct string_object;

// Writes a post for the master to pick up and answers the reader; 1 when
// written.
int reader_post(int ch, string_object* article);
