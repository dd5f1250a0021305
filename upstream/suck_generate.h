// Group lists from upstream: what the upstream client does with a fetched
// group list (generation, matching, descriptions).
#pragma once

// Position 0, total the list's length.
void suck_generate_start();
// One slice of generation (400 lines); the client goes idle at the end of
// the list and the group files are written.
void suck_generate();
// One list line "name high low flags": a new group is created, a known one
// takes the flags, site 0's cached groups with new articles are queued.
// The groups kept for local use ("control", "control.*" and "junk") are
// left out of every fetched list, with one log line per list.
void suck_gen_line(const char* line);
// The whole matching run of a matchsite or matchgroups request. A list
// without a single group removes nothing; the groups kept for local use
// always stay. (A list cut at 6 MB never reaches it.)
void matchsite_step();
// Stores the descriptions of a LIST NEWSGROUPS answer.
void do_names();
