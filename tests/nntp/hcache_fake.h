// A body cache with one slot whose article arrives as the test says, in
// place of the header host: the bytes that have arrived so far, whether the
// article is complete, and how the fetch failed. Include in one test file
// per program: it defines every body-cache and header-host function the
// server's units call, so the real units stay out of the program.
#pragma once

#include <string>

#include "lib/str.h"
#include "newsdb/hcache.h"
#include "newsdb/hdr_cache.h"
#include "newsdb/header_host.h"

struct fake_fetch {
  std::string article;       // the whole article as the upstream sends it
  size_t arrived = 0;        // bytes of it written to the slot so far
  bool complete = false;     // the slot is present: everything arrived
  bool failed = false;       // the slot failed
  int errcode = 0;           // 1: try later
  std::string error = "No Error";
  int number = 0;            // upstream article number of the slot
  int requests = 0;          // header_request calls
  int marker_group = -1;     // the download marker names this article
  int marker_number = 0;
  unsigned generation = 1;   // changes when the slot is given to another article
  int gid = -1;              // gid of the group of the slot's article
  int holds = 0;             // readers holding the slot (hcache_hold)
};

inline fake_fetch upstream;
constexpr int FAKE_SLOT = 3;

int header_request(int, int number) {
  upstream.requests++;
  upstream.number = number;
  return FAKE_SLOT;
}

// As the body cache reads a slot: what has arrived from the offset; empty
// while nothing new is there; the end (-1) once a present slot is read out.
string_object* hcache_read(int slot, int offset, int length, int* next) {
  static string_object* out = str_new();
  if (slot != FAKE_SLOT || upstream.failed) return nullptr;
  size_t from = size_t(offset);
  size_t n = upstream.arrived > from ? upstream.arrived - from : 0;
  if (n > size_t(length)) n = size_t(length);
  str_set_bytes(out, upstream.article.data() + from, long(n));
  *next = offset + int(n);
  if (upstream.complete && from + n >= upstream.article.size()) *next = -1;
  return out;
}

int hcache_number(int slot) { return slot == FAKE_SLOT ? upstream.number : 0; }
int hcache_gid(int slot) { return slot == FAKE_SLOT ? upstream.gid : -1; }
int hcache_state(int slot) {
  if (slot != FAKE_SLOT) return HC_FREE;
  return upstream.failed ? HC_FAILED : upstream.complete ? HC_PRESENT : HC_REQUESTED;
}
unsigned hcache_generation(int slot) { return slot == FAKE_SLOT ? upstream.generation : 0; }
void hcache_hold(int slot) { upstream.holds += slot == FAKE_SLOT; }
void hcache_release(int slot, unsigned generation) {
  if (slot == FAKE_SLOT && generation == upstream.generation) upstream.holds--;
}
// No header host: nothing is downloaded or set up.
int header_group_request(int, int) { return 0; }
int header_prefetch_n() { return 0; }
void Hque_background() {}
int hque_length() { return 0; }
void hcache_init() {}
const char* hcache_status() { return ""; }
void rebuild_hcache() {}
void hcache_forget(int, int) {}
const char* hdr_cache_marker(const char*, const char*, int) { return ""; }
int hcache_errcode(int slot) { return slot == FAKE_SLOT ? upstream.errcode : 0; }
const char* hcache_error(int slot) { return slot == FAKE_SLOT ? upstream.error.c_str() : "No Error"; }

bool hdr_cache_parse(const char* body, int* group, int* number) {
  if (upstream.marker_group < 0 || std::string(body).rfind(":torva_hdr_cache1923:", 0) != 0) return false;
  *group = upstream.marker_group;
  *number = upstream.marker_number;
  return true;
}
