// The head cache: recently read heads in a fixed hash table.
//
// Repeated HEAD, overview builds and article reads take the head from here
// instead of the store. The table is a fixed array of HEAD_CACHE_ENTRIES
// entries, of which the first head_cache_slots() are in use; the slot of an
// article is (group + number + 500) modulo the slot count, so a lookup is one
// modulo and two comparisons. A newer head simply replaces whatever shares
// its slot.
//
// Every entry keeps the length and the Message-ID of its head as they were
// put in; a get checks both again and refuses (null, with error lines) a head
// that changed since, writing a length-damaged one to the work-area file
// "string.bad". Heads over the head limit are not kept, so the cache holds
// at most slots x limit bytes; those bytes are accounted to the memory kind
// "Head Cache Str".
//
// Ownership: the cache owns the slot strings and their Message-ID buffers
// for the life of the process; clearing or dropping frees a slot's
// characters, not the string itself. head_cache_get returns a string of this
// unit that its next call overwrites. Single-threaded.
#pragma once

#include <cstdint>

struct string_object;

inline constexpr int HEAD_CACHE_ENTRIES = 10999;
inline constexpr int HEAD_CACHE_MSGID = 80;  // bytes of a Message-ID buffer

struct head_cache_entry {
  int32_t group = -2;            // group number of the head; -2 = empty slot
  int32_t number = 0;            // article number
  string_object* head = nullptr; // head text; made at the slot's first use
  int32_t length = 0;            // length of the head when it was put in
  char* msgid = nullptr;         // its Message-ID (79 characters at most),
                                 // kind ITEM, made at the slot's first use
  int32_t size = 0;              // stored size of the article
};

// Empties every slot in use and re-reads HEAD_CACHE (slot count, 200 unless
// set above 0; 11000 or more gives 10998) and HEAD_LIMIT (bytes, 3000 unless
// set above 0). Always 1.
int head_cache_clear();
int head_cache_slot(int group, int number);
// Keeps a copy of a checked head of article (group, number) whose stored
// size is `size`; a head longer than the limit is not kept.
void head_cache_put(const string_object* head, int group, int number, int size);
// The cached head of (group, number), or null when it is not there or fails
// its check; a hit sets the size of the last article (item_size).
string_object* head_cache_get(int group, int number);
// Forgets the article (it was cancelled).
void head_cache_drop(int group, int number);

// Current slot count and head limit.
int head_cache_slots();
int head_cache_limit();
// The entry of a slot (0 .. HEAD_CACHE_ENTRIES - 1), for diagnostics.
head_cache_entry* head_cache_entry_at(int slot);
