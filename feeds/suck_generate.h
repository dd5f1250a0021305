// Group lists from upstream: what the upstream client does with a fetched
// group list (generation, matching, descriptions).
#pragma once

// Position 0, total the list's length.
void suck_generate_start();
// One slice of generation; the client goes idle at the end of the list.
void suck_generate();
// The whole matching run of a matchsite or matchgroups request.
void matchsite_step();
// Stores the descriptions of a LIST NEWSGROUPS answer.
void do_names();
