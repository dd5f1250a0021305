// Upstream sites: the site table from the settings, the per-site group list
// files, and the login a connection to a site or feed host takes.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/nntp_wait.h"
#include "lib/wildmat.h"
#include "store/match_list.h"
#include "upstream/suck_client.h"

namespace {

constexpr int LIST_FILES = 4;        // SUCK_FILE1..4 serve sites 0..3
constexpr int LIST_LINE = 590;       // characters of a list file line
constexpr int FIELD_MAX = 100;       // host, user, password

// groups is empty only when the setting held no words; a host alone gets "*".
struct site_entry {
  std::string host, groups, user, password;
};

// One site's group list file, kept until its date changes.
struct list_file {
  std::string path;
  time_t checked = 0;   // second of the last date check
  time_t mtime = -1;    // date of the lines held; -1 none read
  // Together with size, tells apart two versions of the file written within the same second.
  long mtime_ns = 0;
  off_t size = 0;
  // While false, site_group_file_match lets every group through.
  bool readable = false;
  struct line {
    std::string pattern;
    bool negative;
  };
  std::vector<line> lines;
};

struct site_table {
  bool loaded = false;
  site_entry sites[SUCK_SITES];
  list_file files[LIST_FILES];
};

site_table st;

// Sites count from 0 but the setting names from 1, so site 1 reads NNTP_SUCK2.
cfg site_key(int n) {
  if (n == 0) return cfg::NNTP_FEEDER;
  char name[32];
  std::snprintf(name, sizeof name, "NNTP_SUCK%d", n + 1);
  return static_cast<cfg>(config_key(name));
}

void ensure_loaded() {
  if (!st.loaded) suck_site_table_load();
}

std::string field(const char* text) {
  char cut[FIELD_MAX + 1];
  strncpy0(cut, text, FIELD_MAX);
  return cut;
}

// (Re)reads the list file when its date changed; checked at most once a
// second, so a bulk update reads it once. A file that cannot be read is
// reported at each check.
void list_refresh(list_file& f) {
  time_t t = nntp_clock();
  if (f.checked == t) return;
  f.checked = t;
  struct stat sb {};
  if (stat(f.path.c_str(), &sb) != 0) {
    // The old lines stay in memory unused; with readable false, the next successful stat leads to
    // a fresh read even if the date is the old one.
    f.readable = false;
    f.mtime = -1;
    emsg("Unable to read (%s) \n", f.path.c_str());
    return;
  }
  if (f.readable && sb.st_mtime == f.mtime && sb.st_mtim.tv_nsec == f.mtime_ns &&
      sb.st_size == f.size)
    return;
  // The date was taken before the open, so a write in between leaves the older date here and a
  // later check reads the file again.
  FILE* in = xfopen(f.path.c_str(), "r");
  f.lines.clear();
  f.readable = in != nullptr;
  f.mtime = sb.st_mtime;
  f.mtime_ns = sb.st_mtim.tv_nsec;
  f.size = sb.st_size;
  if (!in) {
    emsg("Unable to read (%s) \n", f.path.c_str());
    return;
  }
  // Room for 590 characters, the line feed and the terminating zero.
  char text[LIST_LINE + 2];
  while (std::fgets(text, sizeof text, in)) {
    if (!std::strchr(text, '\n') && !std::feof(in)) {
      // The rest of an over-long line is dropped.
      int c;
      while ((c = std::fgetc(in)) != EOF && c != '\n') {
      }
    }
    // Patterns are held in lower case because site_group_file_match lowers the group name before
    // comparing.
    lib_lower(text);
    char* pattern = lib_word_ws(text, 0);
    if (!*pattern) continue;
    bool negative = pattern[0] == '!';
    f.lines.push_back({negative ? pattern + 1 : pattern, negative});
  }
  xfclose(in);
}

void set_target(const char* host, const char* user, const char* password) {
  strncpy0(sc.host, host, SUCK_LOGIN - 1);
  strncpy0(sc.user, user, SUCK_LOGIN - 1);
  strncpy0(sc.password, password, SUCK_LOGIN - 1);
}

}  // namespace

void suck_site_table_load() {
  st.loaded = true;
  for (int n = 0; n < SUCK_SITES; n++) {
    site_entry& e = st.sites[n];
    char value[1000];
    strncpy0(value, config_str(site_key(n)), sizeof value - 1);
    char* words[10];
    int count = lib_tokenize(value, words, " \t\r\n", 10);
    e.host = count > 0 ? field(words[0]) : "";
    e.groups = count > 1 ? words[1] : (count > 0 ? "*" : "");
    e.user = count > 2 ? field(words[2]) : "";
    e.password = count > 3 ? field(words[3]) : "";
    // Only site 0 falls back on NNTP_USER and NNTP_PASS, each for the word its setting lacks: with
    // three words the user comes from the setting and the password from NNTP_PASS.
    if (n == 0) {
      if (count <= 2) e.user = field(config_str(cfg::NNTP_USER));
      if (count <= 3) e.password = field(config_str(cfg::NNTP_PASS));
    }
  }
  const cfg keys[LIST_FILES] = {cfg::SUCK_FILE1, cfg::SUCK_FILE2, cfg::SUCK_FILE3,
                                cfg::SUCK_FILE4};
  for (int i = 0; i < LIST_FILES; i++) {
    const char* name = config_str(keys[i]);
    // Starting from an empty entry drops the old lines and date, so a reload of the settings also
    // rereads the list at its next use.
    st.files[i] = list_file{};
    st.files[i].path = *name ? work_path(name) : "";
  }
}

// The highest matching site wins, which lets site 0 serve as the fallback: with "*" at site 0 and
// "comp.*" at site 2, comp.lang.c goes to 2. The result is -1 when no site takes the group.
int suck_site_of_group(const char* name) {
  ensure_loaded();
  for (int n = SUCK_SITES - 1; n >= 0; n--)
    if (!st.sites[n].groups.empty() && match_list(st.sites[n].groups.c_str(), name)) return n;
  return -1;
}

// Returns 1 when the group may come from the site. No list file, or an unreadable one, means no
// restriction, while a readable file without a matching line refuses, so an empty file refuses
// every group. With "comp.*" followed by "!comp.sys.*", comp.lang.c passes and comp.sys.mac does
// not.
int site_group_file_match(int site, const char* name) {
  ensure_loaded();
  if (site < 0 || site >= LIST_FILES || st.files[site].path.empty()) return 1;
  list_file& f = st.files[site];
  list_refresh(f);
  if (!f.readable) return 1;
  char lower[LIST_LINE + 1];
  strncpy0(lower, name, LIST_LINE);
  lib_lower(lower);
  // The last matching line decides: look from the end.
  for (size_t i = f.lines.size(); i-- > 0;)
    if (pattern_match(f.lines[i].pattern.c_str(), lower)) return !f.lines[i].negative;
  return 0;
}

// Fills the login in sc; a site out of range blanks it, so no earlier site's password is left
// there.
void suck_site_target(int site) {
  ensure_loaded();
  if (site < 0 || site >= SUCK_SITES) {
    set_target("", "", "");
    return;
  }
  const site_entry& e = st.sites[site];
  set_target(e.host.c_str(), e.user.c_str(), e.password.c_str());
}

// Loads the login of sc.site first, so the host and user logged belong to that site; sc keeps them
// afterwards.
void suck_site_log(const char* name) {
  suck_site_target(sc.site);
  imsg("suck: group %s from %s (%s ****) \n", name, sc.host, sc.user);
}

// Finds the login by exact host name, and the highest site wins when two share a host. An unknown
// host gets an empty user and password instead of keeping the previous ones.
void suck_site_login(const char* host) {
  ensure_loaded();
  for (int n = SUCK_SITES - 1; n >= 0; n--) {
    const site_entry& e = st.sites[n];
    if (e.host.empty() || e.host != host) continue;
    set_target(host, e.user.c_str(), e.password.c_str());
    imsg("suck: upstream name %s (%s ****) \n", host, sc.user);
    return;
  }
  imsg("suck: No user-pass for %s (probably fine, ignore)\n", host);
  set_target(host, "", "");
}

// The pointers lead into the table's own strings, so they must not be kept across a reload or
// suck_site_reset. The result is 1 only for a site with a host.
int suck_site_get(int site, const char** host, const char** user, const char** password) {
  ensure_loaded();
  if (site < 0 || site >= SUCK_SITES) {
    *host = *user = *password = "";
    return 0;
  }
  const site_entry& e = st.sites[site];
  *host = e.host.c_str();
  *user = e.user.c_str();
  *password = e.password.c_str();
  return !e.host.empty();
}

const char* suck_site_groups(int site) {
  ensure_loaded();
  return site >= 0 && site < SUCK_SITES ? st.sites[site].groups.c_str() : "";
}

const char* suck_site_host(int site) {
  ensure_loaded();
  return site >= 0 && site < SUCK_SITES ? st.sites[site].host.c_str() : "";
}

// Here n is the number in the setting's name, not the site: 2 reads NNTP_SUCK2, which is site 1.
// The result sits in a static buffer that the next call overwrites.
const char* suck_host_n(int n) {
  static char host[500];
  char key[40];
  if (n <= 1)
    std::snprintf(key, sizeof key, "NNTP_FEEDER");
  else
    std::snprintf(key, sizeof key, "NNTP_SUCK%d", n);
  int k = config_key(key);
  strncpy0(host, k < 0 ? "" : lib_word_ws(config_str(static_cast<cfg>(k)), 0), sizeof host - 1);
  if (!*host) std::snprintf(host, sizeof host, "NNTP_SUCK%d_NOT_DEFINED_PROPERLY", n);
  return host;
}

// Clears loaded too, so the next lookup builds the table again from the settings.
void suck_site_reset() { st = site_table{}; }
