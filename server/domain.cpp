#include "server/domain.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/conf_refusal.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/mem.h"
#include "lib/nntp_sock.h"
#include "server/chan.h"

struct domain_entry {
  char* name;          // host name answered for MYNAME
  char* address;       // local address (dotted text)
  char* org;           // organization, "" for the configured one
  domain_entry* next;  // the entry stored before this one
};

namespace {

constexpr int LINE_MAX = 599;

domain_entry* domains = nullptr;  // last stored first
domain_entry* current = nullptr;  // of the channel being served
// Marks a channel whose address matched no entry, so that its address is
// not asked for again at every pass.
domain_entry no_match{};

char* copy(const char* text) { return mem_strdup(text ? text : "", SK_CHAN); }

// The entry being read, until the next "domain" line or the file's end.
struct pending_entry {
  char name[LINE_MAX + 1] = "";
  char address[LINE_MAX + 1] = "";
  char org[LINE_MAX + 1] = "";
};

void store(pending_entry& p) {
  if (!p.name[0]) return;
  auto* d = static_cast<domain_entry*>(MEM_ALLOC(sizeof(domain_entry), MK_CHAN));
  d->name = copy(p.name);
  d->address = copy(p.address);
  d->org = copy(p.org);
  d->next = domains;
  domains = d;
  imsg("Found virtual domain (%s) ip (%s) org (%s) \n", d->name, d->address, d->org);
  p = pending_entry{};
}

// A line no domain takes: a warning with the file and line.
void line_warning(const char* path, int number, const std::string& why) {
  conf_warning("domain", std::string(path) + " line " + std::to_string(number) + ": " + why);
}

void apply_line(pending_entry& p, const char* line, const char* path, int number) {
  char key[LINE_MAX + 1];
  strncpy0(key, lib_word(line, 0), LINE_MAX);
  if (key[0] == '#' || !key[0]) return;
  lib_lower(key);
  const char* value = lib_word(line, 1);
  if (std::strcmp(key, "domain") == 0) {
    store(p);
    if (!*value) line_warning(path, number, "domain needs a host name; its ip and org lines make no domain");
    strncpy0(p.name, value, LINE_MAX);
  } else if (std::strcmp(key, "ip") == 0) {
    // Matched with the address a client reached, as dotted text.
    in_addr a{};
    if (inet_pton(AF_INET, value, &a) != 1)
      line_warning(path, number,
                   std::string("ip ") + std::string(value).substr(0, 60) +
                       ": not an address such as 10.0.0.1; no connection matches it");
    strncpy0(p.address, value, LINE_MAX);
  } else if (std::strcmp(key, "org") == 0 || std::strcmp(key, "organization") == 0) {
    strncpy0(p.org, lib_rest(line, 1), LINE_MAX);
    p.org[std::strcspn(p.org, "\r\n")] = 0;
  } else {
    line_warning(path, number, std::string("unknown word ") + std::string(key).substr(0, 40) +
                                   " (domain, ip, org); skipped");
  }
}

}  // namespace

int domain_load() {
  domain_free();
  chan_domains_clear();
  const char* path = config_path("domain.conf");
  FILE* f = std::fopen(path, "r");
  if (!f) {
    imsg("lib: dom: Could not find (%s)\n", path);
    return 1;
  }
  pending_entry p;
  char line[LINE_MAX + 2];
  for (int number = 1; std::fgets(line, sizeof line, f); number++) {
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] != '\n' && !std::feof(f)) {
      // The rest of an overlong line is not read as lines of its own.
      int c;
      while ((c = std::fgetc(f)) != EOF && c != '\n') {
      }
    }
    line[std::strcspn(line, "\r\n")] = 0;
    apply_line(p, line, path, number);
  }
  std::fclose(f);
  store(p);
  return 1;
}

int domain_select(int ch) {
  current = nullptr;
  if (!domains || ch < 0) return 1;
  if (domain_entry* d = chan_domain(ch)) {
    if (d != &no_match) current = d;
    return 1;
  }
  const char* local = nntp_local_addr(ch);
  for (domain_entry* d = domains; d; d = d->next) {
    if (std::strcmp(d->address, local) == 0) {
      chan_set_domain(ch, d);
      current = d;
      return 1;
    }
  }
  chan_set_domain(ch, &no_match);
  return 1;
}

const char* domain_config(cfg key) {
  if (current) {
    if (key == cfg::MYNAME) return current->name;
    if (key == cfg::ORG && current->org[0]) return current->org;
  }
  return config_str(key);
}

void domain_free() {
  while (domains) {
    domain_entry* d = domains;
    domains = d->next;
    mem_strfree(d->name, SK_CHAN);
    mem_strfree(d->address, SK_CHAN);
    mem_strfree(d->org, SK_CHAN);
    MEM_FREE(d, MK_CHAN);
  }
  current = nullptr;
}
