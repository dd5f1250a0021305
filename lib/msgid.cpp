#include "lib/msgid.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_proc.h"
#include "lib/lib_text.h"
#include "lib/lib_time.h"

namespace {

constexpr int HOST_MAX = 200;

time_t last_time = -1;
int same_second = 0;

// The host name of the first call, kept for the life of the process.
const char* first_myname(char (&kept)[HOST_MAX + 1]) {
  if (!kept[0]) strncpy0(kept, config_str(cfg::MYNAME), HOST_MAX);
  return kept;
}

}  // namespace

const char* path_host() {
  static char kept[HOST_MAX + 1];
  static char stamp[HOST_MAX + 1];
  const char* configured = config_str(cfg::PATH_STAMP);
  if (*configured) return strncpy0(stamp, configured, HOST_MAX);
  return first_myname(kept);
}

const char* xref_host() {
  static char kept[HOST_MAX + 1];
  return first_myname(kept);
}

const char* build_tag() { return "T500"; }

const char* make_message_id() {
  static char id[600];
  char host[HOST_MAX + 1];
  strncpy0(host, path_host(), HOST_MAX);
  char* cut = std::strchr(host, '|');
  if (!cut) cut = std::strchr(host, '!');
  if (cut) *cut = 0;
  const char* myname = config_str(cfg::MYNAME);
  const char* domain = domain_config(cfg::MYNAME);
  if (domain && *domain && std::strcmp(domain, myname) != 0) strncpy0(host, domain, HOST_MAX);
  if (!std::strchr(host, '.')) strncpy0(host, myname, HOST_MAX);

  char mark[64];
  int slave = slave_id();
  if (slave > 0)
    std::snprintf(mark, sizeof mark, "_%d%s", slave, proc_role_mark());
  else
    std::snprintf(mark, sizeof mark, "%s", proc_role_mark());

  time_t t = now();
  same_second = t == last_time ? same_second + 1 : 0;
  last_time = t;
  unsigned long long hex = static_cast<unsigned long long>(t);
  if (same_second == 0)
    std::snprintf(id, sizeof id, "<%llx%s@%s>", hex, mark, host);
  else
    std::snprintf(id, sizeof id, "<%llx$%d%s@%s>", hex, same_second, mark, host);
  return id;
}
