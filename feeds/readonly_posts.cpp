// Posts of read-only servers. A read-only server writes each post to
// "post%d_%d_%d.rdr" in the work area (write to .tmp, fsync, rename); the
// spool owner renames each to a free "post%d.do" and stores the posts it
// holds, mailing those for moderated groups to the moderator. A .do file is
// deleted only after all its posts were stored, set aside in post.rdr (the
// store could not save them: tried again next pass) or in post.er
// (refused). Single-threaded; runs in the spool owner only.
#include "feeds/readonly_posts.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "feeds/feed_queue.h"
#include "feeds/feed_test.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "newsdb/hist.h"
#include "newsdb/item_header.h"
#include "newsdb/item_store.h"
#include "server/post_file.h"
#include "server/post_local.h"
#include "server/stats_feed.h"
#include "store/db_start.h"
#include "store/group_access.h"

namespace {

constexpr int MAX_NAMES = 200;        // groups of a Newsgroups: value looked at
constexpr long LINE_MAX_BYTES = 1 << 20;  // a post line longer than this is cut
// A .rdr that does not end with its "." line is still being written, unless
// it has not changed for this long (its writer died).
constexpr time_t RDR_STALE_SECONDS = 600;

string_array* names = nullptr;  // the directory listing, reused
time_t last_done = 0;           // when .do posts were last handled

// 1 when the file's last line is "." (or it is old enough to be taken as
// it is).
bool rdr_complete(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char tail[4] = {0};
  bool whole = false;
  if (std::fseek(f, -3, SEEK_END) == 0 && std::fread(tail, 1, 3, f) == 3)
    whole = !std::memcmp(tail, ".\r\n", 3) || !std::memcmp(tail + 1, ".\n", 2);
  std::fclose(f);
  if (whole) return true;
  time_t changed = file_mtime(path);
  if (changed && std::time(nullptr) - changed >= RDR_STALE_SECONDS) {
    wmsg("Taking unfinished readonly post %s, unchanged for %d seconds\n", path,
         int(std::time(nullptr) - changed));
    return true;
  }
  return false;
}

// Appends the post and its "." line to a work-area file.
void append_post(const char* file, string_object* article) {
  string_object* text = str_new();
  str_append_str(text, article);
  str_append(text, ".\r\n");
  if (!str_append_to_file(text, work_path(file))) filemsg("Could not append to %s\n", file);
  str_free(text);
}

// Renames the complete .rdr files to free post%d.do names.
void take_rdr_files() {
  read_dir_matching(names, config_dir(cfg::WORKAREA), "post*.rdr");
  int count = sary_count(names);
  if (count == 0) return;
  imsg("Found %d readonly posts\n", count);
  int next = 0;
  for (int i = 0; i < count; ++i) {
    std::string from = work_path(sary_get(names, i));
    if (!rdr_complete(from.c_str())) continue;
    // The first free name: a .do left by an earlier pass keeps its posts.
    for (;; ++next) {
      char name[40];
      std::snprintf(name, sizeof name, "post%d.do", next);
      std::string to = work_path(name);
      int r = file_rename_new(from.c_str(), to.c_str());
      if (r == 1) break;
      if (r < 0) {
        filemsg("Rename of (%s) to (%s) failed\n", from.c_str(), to.c_str());
        break;
      }
    }
    ++next;
  }
}

}  // namespace

int uucp_post_moderated(string_object* article) {
  feed_set_local(0);
  if (!post_moderator_mail(article)) {
    imsg("UUCP: Post to moderator failed\n");
    return 0;
  }
  imsg("UUCP: Post to moderator succeeded\n");
  feed_kick();
  return 1;
}

int readonly_post_moderated(string_object* article) {
  char value[600];
  strncpy0(value, item_header(article, "Newsgroups:"), sizeof value - 1);
  for (char* p = value; *p; ++p) *p = char(std::tolower(static_cast<unsigned char>(*p)));
  char* groups[MAX_NAMES + 1];
  int numbers[MAX_NAMES + 1];
  int n = 0;
  int moderated = -1;
  for (char* save = nullptr, *w = strtok_r(value, ", \t\r\n", &save); w && n < MAX_NAMES;
       w = strtok_r(nullptr, ", \t\r\n", &save)) {
    groups[n] = w;
    numbers[n] = group_find(w);
    if (numbers[n] >= 0 && !isdeleted(numbers[n]) && ismod(numbers[n])) moderated = numbers[n];
    n++;
  }
  groups[n] = nullptr;
  if (moderated < 0) return 0;
  post_group_set(moderated);
  imsg("Processing moderated post from readonly server\n");
  char path[501];
  char id[501];
  strncpy0(path, item_header(article, "Path:"), sizeof path - 1);
  strncpy0(id, item_header(article, "Message-ID:"), sizeof id - 1);
  bool accepted = false;
  {
    feed_local_scope local;
    accepted = feed_test_me(id, "", groups, numbers, path, str_len(article), article);
  }
  if (!accepted) {
    imsg("MOderated me feed failed %s\n", post_error());
    msg_reject("%s", post_error());
    return 1;
  }
  if (post_moderator_mail(article)) {
    msg_ok("Post moderated succeeded");
    feed_kick();
  } else {
    // The reader was told it was posted: keep it for the administrator.
    msg_reject("Post moderated failed: %s", post_error());
    append_post("post.er", article);
  }
  return 1;
}

void readonly_post_store(string_object* article) {
  if (readonly_post_moderated(article)) return;
  feed_local_scope local;
  int stored = item_store(article, item_origin{});
  if (stored) {
    stats_feed("readers", 0, 0, 1, 1, double(str_len(article)), 0);
  } else if (item_save_failed()) {
    append_post("post.rdr", article);
  } else {
    stats_feed("readers", 0, 1, 0, 1, 0, 0);
    append_post("post.er", article);
  }
}

void readonly_post_file(const char* file) {
  // The caller's text may be a static path buffer that storing reuses.
  const std::string name = file;
  const char* path = name.c_str();
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    filemsg("Could not read file %s\n", path);
    return;
  }
  string_object* article = str_new();
  std::string line;
  int c = 0;
  while (c != EOF) {
    // Lines are read whole: a piece of a long line must never end a post.
    line.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n')
      if (long(line.size()) < LINE_MAX_BYTES) line += char(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (c == EOF && line.empty()) break;
    if (line == ".") {
      readonly_post_store(article);
      str_reset(article);
      continue;
    }
    str_append_sv(article, line);
    str_append(article, "\r\n");
  }
  std::fclose(f);
  // A post without its "." line (a writer that died) is still a post.
  if (str_len(article) > 0) readonly_post_store(article);
  str_free(article);
  file_delete(path);
  imsg("Removed %s\n", path);
}

void readonly_posts() {
  if (config_bool(cfg::DISKIO_MIN)) return;
  if (!names) names = sary_new();
  take_rdr_files();
  read_dir_matching(names, config_dir(cfg::WORKAREA), "post*.do");
  int count = sary_count(names);
  if (count == 0) return;
  imsg("Found %d do posts \n", count);
  for (int i = 0; i < count; ++i) {
    std::string path = work_path(sary_get(names, i));
    readonly_post_file(path.c_str());
  }
  imsg("Finished do posts \n");
  last_done = std::time(nullptr);
  db_close_all();
  hist_flush();
  group_write_soon();
}
