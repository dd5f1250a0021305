// The upstream number list: while articles keep the numbers another server
// gave them (replication, header-only groups, a LIST of groups, an article
// file from a spool tree), getnext takes each group's number from this list
// instead of counting on.
//
// Up to 99 pairs {lower-cased group name, article number}, and the numbering
// switch. The caller fills the list, stores the article and clears the list
// or switches numbering off again (replic_use_scope does that for a scope).
// The slots are allocated on first use and kept for the life of the
// process. Single-threaded.
#pragma once

// Empties the list and fills it from a text of "group:number" words
// separated by blanks, commas, tabs or newlines (words without a colon, such
// as the host name at the head of an Xref value, are skipped). An empty text
// leaves the list as it is.
void replic_parse(const char* text);
// Empties the list; a non-empty text (a peer's placement, XREPLIC)
// switches numbering on and is parsed (1), an empty text switches it off
// (0).
int replic_set(const char* text);
// 1 when the list is a peer's placement and n lies more than REPLIC_JUMP
// (0 or unset: 1000000) above the group's high mark: counting on from
// there would use the group's numbers up.
int replic_too_far(int high, int n);
// The list becomes up to 99 pairs of the groups' names and the numbers.
void replic_from_groups(int n, const int* groups, const int* numbers);
// The list becomes the one pair (name of group g, n).
void replic_set_one(int g, int n);
void replic_use(int on);
void replic_clear();

// Number of the first pair (0 when the list is empty).
int replic_first();

// Whether numbering from the list is switched on.
int replic_numbering();
int replic_count();
// Name of the first pair ("" when empty).
const char* replic_first_name();
// 1 with the number of the first pair whose name equals lower_name (case
// ignored), else 0.
int replic_find(const char* lower_name, int* number);

// Numbering from the list switched on for a scope (one article's store)
// and back to what it was after it, whatever way the scope is left. Off
// leaves the switch alone.
struct replic_use_scope {
  int before = -1;  // -1: not switched
  explicit replic_use_scope(bool on) {
    if (!on) return;
    before = replic_numbering();
    replic_use(1);
  }
  ~replic_use_scope() {
    if (before >= 0) replic_use(before);
  }
  replic_use_scope(const replic_use_scope&) = delete;
  replic_use_scope& operator=(const replic_use_scope&) = delete;
};

// A peer's placement (XREPLIC) for a scope: the list filled from it and
// numbering on, then emptied and off again whatever way the scope is left.
// An empty placement changes nothing.
struct replic_placement_scope {
  bool placed;
  explicit replic_placement_scope(const char* placement) : placed(placement && *placement) {
    if (placed) replic_set(placement);
  }
  ~replic_placement_scope() {
    if (placed) replic_set("");
  }
  replic_placement_scope(const replic_placement_scope&) = delete;
  replic_placement_scope& operator=(const replic_placement_scope&) = delete;
};
