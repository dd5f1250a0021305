// Hidden empty groups (empty.dat).
//
// The manager can hide groups that have had no article for some days: they
// leave the group table (status g, so they are not written to active.dat)
// and their names and status letters are kept in WORKAREA empty.dat, one
// "name status" line each, names lower-cased. A hidden group comes back when
// an article arrives for it, when a reader selects it (EMPTY_ONGROUP), or by
// the manager's empty_unhide.
//
// Invariants:
// - The hidden list is a 5000-bucket hash of entries from the permanent
//   area; entries are never freed. Status z marks an un-hidden entry: it
//   stays in memory but is not written again.
// - Only the writer process (manager commands, group_save) writes
//   empty.dat; it is rewritten through empty.new and renamed into place.
// - A failed rewrite keeps the list marked changed, so the next save tries
//   again.
//
// Single-threaded.
#pragma once

// One hidden group. Never freed.
struct empty_entry {
  const char* name;  // lower-cased permanent copy
  char status;       // status when hidden; z: un-hidden
  empty_entry* next;
};

// Reads empty.dat at start; a missing file is no error.
void empty_read();
// Rewrites empty.dat when the list changed. 1 or 0.
int empty_write();
// 1 when the name is a hidden empty group.
int empty_hidden(const char* name);
// Brings one hidden group back with its saved status: 1, 0 when the name is
// not in the list.
int empty_unhide_one(const char* name);
// Manager command empty_hide: hides every group without articles whose
// idle_days is at least days, reporting to the channel. 1.
int empty_hide(int ch, int days);
// Manager command empty_unhide: brings back the hidden groups that match the
// pattern list ("" every one). 1.
int empty_unhide(int ch, const char* patterns);
// Manager command empty_count: hidden groups and groups that could be. 1.
int empty_count(int ch, int days);
// Entries whose status is not z.
int empty_count_hidden();
// The entry of the name (case ignored), or null.
empty_entry* empty_find(const char* name);

// Tests only: forgets the list (entries stay in the permanent area).
void empty_reset();
