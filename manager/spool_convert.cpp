/*
 * Imports a tree of article files into the store a slice at a time. spool_convert_start puts a
 * directory on the stack in cv; spool_convert then asks spool_convert_next for one path after
 * another and hands it to spool_import, which stores the article and counts the outcome. The
 * stack, modes and counts stay in cv between calls, so a slice resumes where the last one stopped.
 * A mode affects files handled after it is set, so set it before the slice that should obey it.
 */
#include "manager/spool_convert.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/line_reader.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "maint/db_rebuild.h"
#include "newsdb/item_store.h"
#include "server/stats_feed.h"
#include "store/group_access.h"
#include "store/replic.h"

namespace {

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The file name of a path: after its last '/', '\\' or ']'.
std::string name_part(const std::string& path) {
  // A path that ends in a separator gives an empty name, which the walk drops.
  size_t cut = path.find_last_of("/\\]");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct convert_state {
  std::vector<std::string> stack;  // paths still to visit, taken from the end
  bool keep = false;               // imported files stay on disk
  bool ms = false;                 // ms_import's layout (for the process)
  bool all_names = false;          // the upgrade words (until the walk ends)
  time_t start = 0;
  int stored = 0;
  int failed = 0;
  double bytes = 0;
  string_object* article = nullptr;
  std::string next;                // the path spool_convert_next answered
};
convert_state cv;

// The leading digits of a file name as a number (bounded).
int leading_number(const std::string& name) {
  long n = 0;
  for (char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    // Clamping after each digit keeps the next product small: "12345.nws" gives 12345, a name
    // without leading digits 0.
    n = std::min<long>(n * 10 + (c - '0'), INT_MAX);
  }
  return int(n);
}

// Reads an article file as stored text; false (counted, file left) when it
// cannot be read whole or is over ITEM_MAX.
bool read_article_file(const char* path) {
  line_reader in;
  if (!in.open(path)) {
    filemsg("Cannot read %s", path);
    return false;
  }
  long limit = config_item_max();
  std::string line;
  long length = 0;
  bool crlf = false;
  int r;
  while ((r = in.next(line, limit + 1, &length, &crlf)) > 0) {
    // Whatever follows the first CR is dropped, so the CR LF appended below is the line's only
    // one.
    size_t cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    if (cv.ms && line == ".") break;
    // Stored text is dot-stuffed: ".sig" becomes "..sig". The ms end line "." has to be tested
    // before this.
    if (!line.empty() && line[0] == '.') str_append(cv.article, ".");
    str_append_sv(cv.article, line);
    str_append(cv.article, "\r\n");
    // The added dots and CR LFs count toward the limit; a text of exactly the limit passes.
    if (str_len(cv.article) > limit) {
      emsg("Article too big to convert {%s}\n", path);
      cv.failed++;
      str_reset(cv.article);
      return false;
    }
  }
  if (r < 0) {
    filemsg("Cannot read %s", path);
    cv.failed++;
    str_reset(cv.article);
    return false;
  }
  return true;
}


}  // namespace

// ---- Spool conversion ----------------------------------------------------------------

void spool_convert() {
  // Taken before the first lookup, so time spent scanning directories counts against the slice.
  time_t t = std::time(nullptr);
  const char* path = spool_convert_next();
  if (cv.start == 0) cv.start = t;
  if (!path) {
    cv.all_names = false;
    return;
  }
  while (path && std::time(nullptr) == t) {
    spool_import(path);
    path = spool_convert_next();
  }
  // This path is already off the stack; without this import it would be lost to the walk.
  if (path) spool_import(path);
  time_t now = std::time(nullptr);
  // The seconds run from the previous report, idle time between slices included.
  stats_feed("spool_convert", long(now - cv.start), cv.failed, cv.stored, 0, cv.bytes, 0);
  cv.stored = cv.failed = 0;
  cv.bytes = 0;
  cv.start = now;
}

void spool_convert_start(const char* dir) {
  imsg("Starting conversion of {%s} tree\n", dir);
  std::string top = dir;
  // "news/" names the directory news, not an entry without a name.
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  // Nothing is read yet; a directory pushed later is visited first.
  cv.stack.push_back(top);
}

void convert_set_mode(int mode) { cv.keep = mode != 0; }
void convert_set_ms() { cv.ms = true; }
void convert_set_all_names() { cv.all_names = true; }

const char* spool_convert_next() {
  string_array* names = nullptr;
  const char* found = nullptr;
  while (!found && !cv.stack.empty()) {
    std::string path = std::move(cv.stack.back());
    cv.stack.pop_back();
    std::string name = name_part(path);
    // Tested before the dot rule below, which would otherwise skip "12.nws".
    if (name.find(".nws") != std::string::npos || name.find(".NWS") != std::string::npos) {
      cv.next = path;
      found = cv.next.c_str();
      continue;
    }
    // With all_names set the dot rule is off, and following these entries would keep the walk from
    // ending.
    if (name == "." || name == "..") continue;
    if (!cv.all_names && name.find('.') != std::string::npos) continue;
    if (name.empty() || starts_with(name, "db_") || starts_with(name, "DB_")) continue;
    if (std::isdigit(static_cast<unsigned char>(name[0]))) {
      cv.next = path;
      found = cv.next.c_str();
      continue;
    }
    imsg("convert: Scanning %s\n", path.c_str());
    if (!names) names = sary_new();
    read_dir_matching(names, path.c_str(), cv.ms ? "*.*" : "*");
    // Children go on top of the stack, so a directory's contents come before its waiting siblings,
    // last listed entry first.
    for (int i = 0; i < sary_count(names); i++) cv.stack.push_back(path + "/" + sary_get(names, i));
  }
  if (names) sary_free(names);
  return found;
}

void spool_import(const char* path_text) {
  // The caller's text may be the buffer spool_convert_next reuses.
  const std::string file = path_text;
  const char* path = file.c_str();
  // This road bypasses the counts and the deletion below.
  if (cv.all_names) {
    db_import_file(path);
    return;
  }
  if (!cv.article) cv.article = str_new();
  str_reset(cv.article);
  if (!read_article_file(path)) return;
  item_origin origin{.nofeed = !config_bool(cfg::CONVERT_FEED), .nocheck = true};
  // A spool file keeps the number of its name (not an ms file, nor with
  // CONVERT_ADD).
  if (!cv.ms && !config_bool(cfg::CONVERT_ADD)) {
    origin.replic = true;
    std::string name = name_part(file);
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])))
      emsg("Import, can't find item number for {%s} \n", path);
    int n = leading_number(name);
    int g = group_from_path(path);
    // Drops what an earlier file set, so a path without a group cannot inherit its number.
    replic_clear();
    if (g >= 0) {
      imsg("Importing (%s) -> %s:%d\n", path, group_name(g), n);
      replic_set_one(g, n);
    } else {
      imsg("Couldn't figure out group name (%s), ok if xref is in file, rename to ...news...\n",
           path);
    }
  }
  int stored = item_store(cv.article, origin);
  if (stored) {
    cv.stored++;
    if (!cv.keep) file_delete(path);
    cv.bytes += double(str_len(cv.article));
  } else {
    // Duplicates count as failed too, although their files are deleted like stored ones.
    cv.failed++;
    if (item_was_duplicate()) {
      debugmsg("suck: Ignoring cross post\n");
      if (!cv.keep) file_delete(path);
    } else {
      imsg("Convert failed {%s} {%s}\n", path, msg_reason());
    }
  }
  str_reset(cv.article);
}

void spool_convert_reset() {
  // The text buffer is carried over, since resetting cv would lose the only pointer to it held
  // here.
  string_object* keep_article = cv.article;
  cv = convert_state{};
  cv.article = keep_article;
}
