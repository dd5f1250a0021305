// Host lookup cache over the system resolver.
#include "lib/dns.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/str.h"

namespace {

constexpr long WEEK = 604800;
constexpr long HALF_DAY = 43200;
constexpr int CONFIRM_MAX = 190;
constexpr int CONFIRM_TEXTS = 200;

// The first used slots hold entries. That count grows to the table size and never shrinks, and a
// slot keeps its name buffer when it is cleared or overwritten.
dns_cache_entry entries[DNS_CACHE_SIZE];
int used = 0;
// Next slot to overwrite once the table is full. It goes round in slot order, whatever the age or
// use of the entry there.
int cursor = 0;
// The 40 extra bytes leave room for the arrow and a dotted address, or the NOT.IN.DNS text, after
// the longest name.
char mismatch[DNS_NAME_SIZE + 40];
char (*confirm_texts)[DNS_ADDR_TEXT] = nullptr;

int system_forward(const char* name, in_addr* addresses, int max) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0) return 0;
  int n = 0;
  for (addrinfo* a = list; a && n < max; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    in_addr found = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
    bool seen = false;
    // Repeated addresses are dropped, so they do not use up places counted against max.
    for (int i = 0; i < n; ++i) seen = seen || addresses[i].s_addr == found.s_addr;
    if (!seen) addresses[n++] = found;
  }
  freeaddrinfo(list);
  return n;
}

int system_reverse(in_addr address, char* name, int size) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr = address;
  // NI_NAMEREQD makes an address without a name a failure; otherwise getnameinfo would return the
  // address text as if it were a name.
  return getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, socklen_t(size), nullptr,
                     0, NI_NAMEREQD) == 0;
}

constexpr dns_resolver system_resolver = {system_forward, system_reverse};
const dns_resolver* resolver = &system_resolver;

bool cacheable(const char* name) { return std::strlen(name) <= size_t(DNS_NAME_MAX); }

// Seconds a failed forward lookup is remembered: a setting of 10 gives 600, 0 gives the default
// 3600, and a negative one gives 60.
long failed_forward_age() {
  long minutes = config_num(cfg::OPEN_RETRY);
  if (minutes == 0) minutes = 60;
  if (minutes < 0) minutes = 1;
  return minutes * 60;
}

// The dotted quad at the start of text (up to a blank, CR or LF).
bool parse_dotted(const char* text, in_addr* out) {
  char buf[DNS_ADDR_TEXT];
  size_t n = std::strcspn(text, " \r\n");
  // Text of 20 characters or more cannot be a dotted quad, and refusing it leaves room for the
  // ending zero.
  if (n >= sizeof buf) return false;
  std::memcpy(buf, text, n);
  buf[n] = 0;
  return inet_pton(AF_INET, buf, out) == 1;
}

// Digits and dots only (a trailing dot too): no host name, since no top
// level name is a number.
bool looks_numeric(const char* name) {
  if (!*name) return false;
  for (const char* p = name; *p; ++p)
    if (*p != '.' && (*p < '0' || *p > '9')) return false;
  return true;
}

}  // namespace

void dns_set_resolver(const dns_resolver* r) { resolver = r ? r : &system_resolver; }

int dns_cache_fresh(const dns_cache_entry* e, int reverse) {
  long age = long(nntp_clock() - e->stored);
  // Success of either kind lasts a week; only failures depend on the direction. An entry whose age
  // equals its limit is already stale.
  long limit = e->ok ? WEEK : reverse ? HALF_DAY : failed_forward_age();
  return age < limit;
}

int dns_cache_find_name(const char* name) {
  if (!name || !*name) return -1;
  for (int i = 0; i < used; ++i)
    if (entries[i].kind == dns_kind::forward && std::strcmp(entries[i].name, name) == 0) return i;
  return -1;
}

int dns_cache_find_addr(const sockaddr_in* address) {
  for (int i = 0; i < used; ++i)
    if (entries[i].kind == dns_kind::reverse &&
        entries[i].address.sin_addr.s_addr == address->sin_addr.s_addr)
      return i;
  return -1;
}

// Writes over the entry with the same key, fresh or stale, so a key has one entry at most. A
// reverse entry needs a non-null address because the search reads it; a forward one may pass null,
// which stores a zero address. The returned index holds only until the slot is reused.
int dns_cache_add(const char* name, const sockaddr_in* address, int ok, dns_kind kind) {
  if (!name) return -1;
  int i = kind == dns_kind::reverse ? dns_cache_find_addr(address) : dns_cache_find_name(name);
  if (i < 0) {
    if (used < DNS_CACHE_SIZE) {
      i = used++;
    } else {
      i = cursor;
      cursor = (cursor + 1) % DNS_CACHE_SIZE;
    }
  }
  dns_cache_entry& e = entries[i];
  if (!e.name) e.name = static_cast<char*>(MEM_ALLOC(DNS_NAME_MAX + 1, MK_NNTP));
  // A longer name would be cut to 99 characters and could then answer for a different name, so the
  // lookup functions test cacheable first.
  std::snprintf(e.name, DNS_NAME_MAX + 1, "%s", name);
  e.address = sockaddr_in{};
  e.address.sin_family = AF_INET;
  e.address.sin_addr = address ? address->sin_addr : in_addr{};
  e.ok = ok;
  e.stored = nntp_clock();
  e.kind = kind;
  return i;
}

dns_cache_entry* dns_cache_entry_at(int index) {
  return index >= 0 && index < used ? &entries[index] : nullptr;
}

int dns_cache_count() { return used; }

int nntp_getaddr(const char* name, sockaddr_in* address) {
  if (!name) {
    emsg("nntp_getaddr: Can't lookup NULL string\n");
    return 0;
  }
  if (!*name) {
    emsg("nntp_getaddr: Can't lookup empty string\n");
    return 0;
  }
  // With AUTODIAL the cache is neither read nor written, so a failure while the link is down is
  // not remembered.
  bool autodial = config_bool(cfg::AUTODIAL);
  bool keep = cacheable(name);
  if (!autodial && keep) {
    int i = dns_cache_find_name(name);
    if (i >= 0 && dns_cache_fresh(&entries[i], 0)) {
      // The caller's address is written only on success; a remembered failure leaves it as it was.
      if (entries[i].ok) *address = entries[i].address;
      return entries[i].ok;
    }
  }
  sockaddr_in found{};
  found.sin_family = AF_INET;
  if (nntp_is_ipnum(name) && parse_dotted(name, &found.sin_addr)) {
    *address = found;
    if (!autodial && keep) dns_cache_add(name, &found, 1, dns_kind::forward);
    return 1;
  }

  found.sin_addr.s_addr = 0;
  cmdstat_begin("ForwardDNS");
  imsg_flush("nntp: Doing forward DNS lookup\n");
  // Only one address is asked for, and it is the one cached.
  int n = resolver->forward(name, &found.sin_addr, 1);
  imsg_flush("nntp: forward DNS completed\n");
  cmdstat_end("ForwardDNS");
  debugmsg("nntp: done lookup %p {%s}\n", n > 0 ? static_cast<void*>(&found) : nullptr, name);
  int ok = n > 0;
  if (ok) {
    debugmsg("nntp: lookup worked %d\n", int(sizeof found.sin_addr));
    *address = found;
  }
  if (autodial) return ok;  // a dial-up link is tried again next time
  // Failures are stored as well, so repeated calls for a dead name do not block on the resolver
  // until the entry goes stale.
  if (keep)
    dns_cache_add(name, &found, ok, dns_kind::forward);
  else if (!ok)
    emsg("nntp_getaddr() failed for name {%s} \n", name);
  return ok;
}

int dns_reverse(char* name, const sockaddr_in* address) {
  if (config_bool(cfg::NODNS)) return 0;
  int i = dns_cache_find_addr(address);
  if (i >= 0 && dns_cache_fresh(&entries[i], 1)) {
    // A remembered failure holds an empty name, so this copy also clears the caller's buffer
    // before 0 is returned.
    std::snprintf(name, DNS_NAME_SIZE, "%s", entries[i].name);
    return entries[i].ok;
  }
  char found[DNS_NAME_SIZE] = "";
  cmdstat_begin("RevDNS");
  imsg_flush("nntp: Doing reverse DNS lookup\n");
  int got = resolver->reverse(address->sin_addr, found, int(sizeof found));
  imsg_flush("nntp: Reverse DNS completed\n");
  cmdstat_end("RevDNS");
  found[sizeof found - 1] = 0;
  name[0] = 0;
  if (got && looks_numeric(found)) {
    // A zone may answer with any text: one that reads as an address would
    // stand for an address the peer does not have.
    imsg("Reverse name {%s} of %s looks like an address, not used\n", found,
         nntp_addr_text(address));
    got = 0;
  }
  if (got && found[0]) {
    // A name that fails the check is not cached in either form, so the next call for this address
    // repeats both lookups. Names stored while the check is on have passed it, and a cache hit
    // does not run it again.
    if (config_bool(cfg::DNS_CHECK) && !dns_forward_confirm(found, address)) return 0;
    std::snprintf(name, DNS_NAME_SIZE, "%s", found);
    if (cacheable(found)) dns_cache_add(found, address, 1, dns_kind::reverse);
    return 1;
  }
  // The empty name marks the failure; the entry is found by address and spares the resolver for 12
  // hours.
  dns_cache_add("", address, 0, dns_kind::reverse);
  return 0;
}

int dns_forward_all(const char* name, char (*texts)[DNS_ADDR_TEXT], int max) {
  if (!name || !*name || max <= 0) return 0;
  imsg_flush("nntp: Doing forward DNS lookup (%s)\n", name);
  time_t start = nntp_clock();
  in_addr* found = static_cast<in_addr*>(MEM_ALLOC(long(sizeof(in_addr)) * max, MK_NNTP));
  int n = resolver->forward(name, found, max);
  imsg_flush("nntp: forward DNS completed\n");
  long took = long(nntp_clock() - start);
  if (took > 4)
    emsg("forward dns lookup took %ld seconds, check access.conf entry (%s) and or set "
         "access_noforward true\n",
         took, name);
  // An address that cannot be written as text still fills its place, so the texts match the
  // returned count.
  for (int i = 0; i < n; ++i)
    if (!inet_ntop(AF_INET, &found[i], texts[i], DNS_ADDR_TEXT)) std::strcpy(texts[i], "0.0.0.0");
  MEM_FREE(found, MK_NNTP);
  return n;
}

int dns_forward_confirm(const char* name, const sockaddr_in* address) {
  // Set before any early return, so an empty name also leaves a reason; a match further down
  // empties it.
  std::snprintf(mismatch, sizeof mismatch, "Lookup of name failed");
  if (!name || !*name) return 0;
  // Allocated at the first check and kept for later ones, with more rows than the lookup is
  // allowed to fill.
  if (!confirm_texts)
    confirm_texts = static_cast<char(*)[DNS_ADDR_TEXT]>(
        MEM_ALLOC(long(CONFIRM_TEXTS) * DNS_ADDR_TEXT, MK_NNTP));
  char want[DNS_ADDR_TEXT];
  std::snprintf(want, sizeof want, "%s", nntp_addr_text(address));
  int n = dns_forward_all(name, confirm_texts, CONFIRM_MAX);
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(confirm_texts[i], want) == 0) {
      mismatch[0] = 0;
      return 1;
    }
  }
  // The text shows only the first address, though all those returned were compared.
  if (n > 0)
    std::snprintf(mismatch, sizeof mismatch, "%s->%s", name, confirm_texts[0]);
  else
    std::snprintf(mismatch, sizeof mismatch, "%s->NOT.IN.DNS", name);
  return 0;
}

const char* dns_check_text() { return mismatch; }
void dns_check_clear() { mismatch[0] = 0; }

// Setting the kind to none hides the entries from both searches. As the count stays, new answers
// take slots not yet used, or the cursor's slot once the table is full.
void dns_cache_clear() {
  for (int i = 0; i < used; ++i) {
    if (entries[i].name) entries[i].name[0] = 0;
    entries[i].address.sin_addr.s_addr = 0;
    entries[i].kind = dns_kind::none;
  }
}

string_object* dns_cache_list() {
  static string_object* list = nullptr;
  if (!list) list = str_new();
  str_reset(list);
  str_printf(list, "DNS caching, entries %d \r\n", used);
  time_t t = nntp_clock();
  for (int i = 0; i < used; ++i) {
    const dns_cache_entry& e = entries[i];
    // Cleared entries keep their name buffer, so they are still listed, as "(unknown)", just like
    // failed reverse lookups.
    if (!e.name && e.address.sin_addr.s_addr == 0) continue;
    const char* name = !e.name ? "(none)" : !e.name[0] ? "(unknown)" : e.name;
    str_printf(list, "[%d] ok=%d age=%ld %s = %s \r\n", i, e.ok, long(t - e.stored), name,
               nntp_addr_text(&e.address));
  }
  return list;
}
