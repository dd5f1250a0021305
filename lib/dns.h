// Host lookup cache.
//
// Name service lookups block the whole single-threaded server, so every
// forward lookup (name to address: outgoing connections, bind addresses) and
// every reverse lookup (address to name: each accepted connection) goes
// through a cache of 400 entries. Answers are kept for a week; failures for
// OPEN_RETRY minutes (forward, default 60) or 12 hours (reverse).
//
// Forward and reverse answers live in separate entries: a forward entry is
// found only by its name, a reverse entry only by its address, so a name
// that a peer's reverse zone claims never answers a later forward lookup of
// that name. Names longer than 99 characters are not cached; they are looked
// up each time.
//
// Optional DNS_CHECK: a reverse-looked-up name must resolve back to the
// connecting address; the mismatch text explains a failure for the refusal
// line. Lookups themselves block (the system resolver) and are timed by the
// callers. IPv4 only. Times come from the loop's clock (nntp_clock).
// Single-threaded.
#pragma once

#include <netinet/in.h>

#include <ctime>

struct string_object;

inline constexpr int DNS_CACHE_SIZE = 400;
inline constexpr int DNS_NAME_MAX = 99;     // longest name an entry holds
inline constexpr int DNS_NAME_SIZE = 256;   // buffer for any host name
inline constexpr int DNS_ADDR_TEXT = 20;    // buffer of one dotted address

enum class dns_kind : int {
  none,     // cleared; found by nobody
  forward,  // name -> address
  reverse   // address -> name ("" when the lookup failed)
};

struct dns_cache_entry {
  char* name;           // 100 bytes (kind NNTP) from first use; null before
  sockaddr_in address;  // family and IPv4 address
  int ok;               // 1 when the lookup succeeded
  time_t stored;        // when the entry was written
  dns_kind kind;
};

// Host name or dotted quad to an address: 1 on success, 0 on failure.
int nntp_getaddr(const char* name, sockaddr_in* address);
// Address to host name in name (DNS_NAME_SIZE bytes): 1 when found, else 0
// with an empty name. With NODNS it returns 0 at once, name untouched. An
// answer of digits and dots alone counts as no name.
int dns_reverse(char* name, const sockaddr_in* address);
// Every address of a name as dotted texts, at most max; the count (0 when
// the lookup fails). Not cached.
int dns_forward_all(const char* name, char (*texts)[DNS_ADDR_TEXT], int max);
// 1 when one of the name's addresses (up to 190) is the address; else 0 with
// the mismatch text set.
int dns_forward_confirm(const char* name, const sockaddr_in* address);
// The DNS_CHECK mismatch text ("" when the last check passed or none ran).
const char* dns_check_text();
void dns_check_clear();

// Stores an answer; a null name stores nothing. The entry index, or -1.
int dns_cache_add(const char* name, const sockaddr_in* address, int ok, dns_kind kind);
// Index of the forward entry of a name (exact, case counts), else -1.
int dns_cache_find_name(const char* name);
// Index of the reverse entry of an address, else -1.
int dns_cache_find_addr(const sockaddr_in* address);
// Whether an entry still answers lookups of its kind.
int dns_cache_fresh(const dns_cache_entry* entry, int reverse);
// Entry i of those in use, else null.
dns_cache_entry* dns_cache_entry_at(int index);
int dns_cache_count();
// Empties every entry in use (the count stays).
void dns_cache_clear();
// Listing of the cache for the manager: one shared string object, rebuilt
// on each call.
string_object* dns_cache_list();

// The name service under the cache. The system resolver by default; tests
// install their own.
struct dns_resolver {
  // Up to max IPv4 addresses of a name; the count, 0 when none.
  int (*forward)(const char* name, in_addr* addresses, int max);
  // The name of an address into name (size bytes); 1 when found.
  int (*reverse)(in_addr address, char* name, int size);
};
// Null restores the system resolver.
void dns_set_resolver(const dns_resolver* resolver);
