// The manager's article words over the store's delete and cancel
// operations (newsdb/item_manage), the history and the store's neighbour
// lookup.
#include "manager/manager_articles.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "feeds/feed_test.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/msgid.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "manager/manager.h"
#include "manager/manager_words.h"
#include "newsdb/head_rewrite.h"
#include "newsdb/hist.h"
#include "newsdb/item_access.h"
#include "newsdb/item_header.h"
#include "newsdb/item_manage.h"
#include "newsdb/item_store.h"
#include "server/post_local.h"
#include "store/db_cancel.h"
#include "store/db_get.h"
#include "store/group_access.h"
#include "store/group_dir.h"
#include "store/match_list.h"

namespace {

constexpr int SUBJECT_MAX = 590;     // characters of a Subject compared
constexpr int REFERENCES_MAX = 400;  // characters of References carried to a copy
constexpr int BACKUP_MAX = 20000;    // records of one backup run
constexpr int BACKUP_GROUP_MAX = 550;

int number(const char* text) { return lib_atoi(text); }

// A word argument copied so it can be lower-cased.
struct arg_copy {
  char text[MANAGER_WORD_MAX + 1];
  explicit arg_copy(const char* from) { strncpy0(text, from, MANAGER_WORD_MAX); }
};

int find_group(const char* name) {
  arg_copy lower(name);
  lib_lower(lower.text);
  return group_find(lower.text);
}

// After a delete: drop the caches, let the cancel pass catch up and tell
// the slaves the index changed.
void after_delete() {
  db_caches_clear();
  db_cancel_start();
  slaves_pause(1);
  slaves_pause(0);
}

// The head walk shared by cancel_make and copy_replce: each header line with
// its continuation lines, until the empty line or a line with no CR LF.
// `skip` names the headers left out; `seen` gets each skipped header's
// first line and continuations (unfolded), by index into `skip`.
template <size_t N>
void head_walk(const char* text, long length, const char* const (&skip)[N], string_object* out,
               std::string (&seen)[N]) {
  long at = 0;
  int skipping = -1;
  while (at < length) {
    const char* start = text + at;
    const char* end = static_cast<const char*>(memmem(start, size_t(length - at), "\r\n", 2));
    if (!end || end == start) break;
    long n = end - start;
    if (*start != ' ' && *start != '\t') {
      skipping = -1;
      for (size_t i = 0; i < N; i++)
        if (lib_strncasecmp(start, skip[i], long(std::strlen(skip[i]))) == 0) skipping = int(i);
    }
    if (skipping < 0)
      str_append_bytes(out, start, n + 2);
    else
      seen[skipping].append(start, size_t(n)).push_back(' ');
    at += n + 2;
  }
}

// The id text of a Message-ID line: from after its first '<' through its
// first '>', or the default when it has none.
std::string id_text(const std::string& line) {
  size_t open = line.find('<');
  if (open == std::string::npos) return "nomidfound>";
  size_t close = line.find('>', open);
  if (close == std::string::npos) return "nomidfound>";
  return line.substr(open + 1, std::min<size_t>(close - open, MSGID_TEXT_MAX));
}

// The subject, message-id and references tests of the thread and subject
// words, on the article's head.
bool chosen(int n, const string_object* head, const char* subject, const char* id) {
  if (*subject) {
    char stored[SUBJECT_MAX + 1];
    strncpy0(stored, item_header(head, "Subject:"), SUBJECT_MAX);
    lib_lower(stored);
    std::string wanted = subject;
    for (char& c : wanted) c = char(lib_tolower(static_cast<unsigned char>(c)));
    imsg("ncmd: %d Find (%s) inside (%s)\n", n, wanted.c_str(), stored);
    if (wanted[0] == '=') return wanted.compare(1, std::string::npos, stored) == 0;
    return std::strstr(stored, wanted.c_str()) != nullptr;
  }
  if (!*id) return false;
  for (const char* name : {"Message-ID:", "References:"}) {
    std::string value = item_header(head, name);
    imsg("ncmd: %d Find (%s) inside (%s)\n", n, id, value.c_str());
    if (lib_strcasestr(value.c_str(), id)) return true;
  }
  return false;
}

// The article of (group, number) as head, empty line and body in `article`;
// false when either part cannot be read.
bool article_read(string_object* article, int group, int n) {
  str_reset(article);
  const string_object* head = item_head(group, n);
  if (!head) return false;
  str_append_str(article, head);
  str_append(article, "\r\n");
  const string_object* body = item_body_all(group, n);
  if (!body) return false;
  str_append_str(article, body);
  return true;
}

enum class copy_result { stored, failed, skipped, broken };

// A copy of a stored article, taken as it is and not fed; `norules` skips
// the feed rules for it.
int store_copy(string_object* article, bool norules) {
  feed_norules_scope rules(norules);
  return item_store(article, item_origin{.nofeed = true, .nocheck = true});
}

// One article of `from` stored as a copy in group `to`: the reply line
// "Coppied item ..." (with the subject when `show_subject`) or the failure.
copy_result copy_one(int ch, int from, const char* to, int n, bool show_subject, bool norules) {
  static string_object* article = str_new();
  if (!article_read(article, from, n)) return copy_result::skipped;
  string_object* head = copy_replce(article, to);
  if (!head) {
    manager_refuse(ch, "copy_replce failed\r\n");
    return copy_result::broken;
  }
  str_append(head, "\r\n");
  if (!head_replace(article, head)) {
    manager_refuse(ch, "head_replce failed\r\n");
    return copy_result::broken;
  }
  char id[MSGID_TEXT_MAX + 1];
  strncpy0(id, item_header(head, "Message-ID:"), MSGID_TEXT_MAX);
  char subject[51];
  strncpy0(subject, item_header(head, "Subject:"), 50);
  if (!store_copy(article, norules)) {
    manager_refusef(ch, "FAILED TO copy %s check torva.log\r\n", id);
    return copy_result::failed;
  }
  if (show_subject)
    manager_replyf(ch, "Coppied item %s:%d %s %s\r\n", group_name(from), n, id, subject);
  else
    manager_replyf(ch, "Coppied item %s:%d %s\r\n", group_name(from), n, id);
  return copy_result::stored;
}

// The two groups of a copy: false, with the reply, when one is missing.
// An empty `to` is no target (a delete) and always passes.
bool copy_groups(int ch, const char* from, const char* to, int* g_from, int* g_to) {
  *g_from = find_group(from);
  if (*g_from < 0) {
    manager_refusef(ch, "Cannot find group (%s)\r\n", from);
    return false;
  }
  *g_to = *to ? find_group(to) : -1;
  if (*to && *g_to < 0) {
    manager_refusef(ch, "Cannot find group (%s), create it with kestrick newgroup command\r\n", to);
    return false;
  }
  return true;
}

// The group's articles in number order up to the high number as it stood
// when the walk began: copies into the same group are not met again.
struct group_walk {
  int group;
  int high;
  int n;
  explicit group_walk(int g) : group(g), high(getend(g)), n(db_iter_first(g)) { pass_placeholder(); }
  bool more() const { return n >= 0 && n <= high; }
  // Finds the next number from the store, so deletes and stores on the way
  // do not disturb the walk.
  void next() {
    n = db_item_after(group, n);
    pass_placeholder();
  }
  // The group-download placeholder is no article to copy or delete.
  void pass_placeholder() {
    if (n >= 0 && item_is_placeholder(group, n)) n = db_item_after(group, n);
  }
};

// ---- Backup records -------------------------------------------------------------

struct backup_record {
  int group;
  int number;
  time_t expires;
};

// One part (head or body) as bag lines: each CR LF line with a LF, a line
// beginning ".." with one dot less, ending at a bare CR or the end of the
// text. False on a short write.
bool bag_write_part(FILE* out, const string_object* part) {
  const char* text = str_data(part);
  long length = str_len(part);
  long at = 0;
  while (at < length) {
    const char* start = text + at;
    const char* cr = static_cast<const char*>(std::memchr(start, '\r', size_t(length - at)));
    long n = cr ? cr - start : length - at;
    bool dots = n >= 2 && start[0] == '.' && start[1] == '.';
    const char* line = dots ? start + 1 : start;
    long count = dots ? n - 1 : n;
    if (std::fwrite(line, 1, size_t(count), out) != size_t(count) || std::fputc('\n', out) == EOF)
      return false;
    if (!cr || cr + 1 >= text + length || cr[1] != '\n') break;
    at += n + 2;
  }
  return true;
}

// ---- The spool walk ---------------------------------------------------------------

// Paths still to look at, last in first out; a '/' at the end marks a
// directory whose entries are all done.
std::vector<std::string> tree_stack;
std::string tree_result;

bool store_name(const char* name) {
  for (const char* prefix : {"db", "DB", "local", "hist", "HIST"})
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

void tree_push_entries(const std::string& dir) {
  tree_stack.push_back(dir + "/");
  string_array* names = sary_new();
  read_dir_matching(names, dir.c_str(), "*");
  for (int i = 0; i < sary_count(names); i++)
    if (const char* name = sary_get(names, i)) tree_stack.push_back(dir + "/" + name);
  sary_free(names);
}

}  // namespace

// ---- Finding an article --------------------------------------------------------------

int item_locate(char* spec, const char* number_text, int* group, int* n) {
  *group = -1;
  *n = 0;
  if (spec[0] == '<') {
    // Where the store still holds it: after a killone in its first group a
    // killitem by id must reach the cross-posts left.
    if (!item_find_id(spec, group, n)) return 0;
  } else {
    lib_lower(spec);
    *group = group_find(spec);
    *n = number(number_text);
  }
  return *group >= 0;
}

void item_info(int ch, const char* id_or_group, const char* number_text) {
  arg_copy spec(id_or_group);
  int g, n;
  if (!item_locate(spec.text, number_text, &g, &n)) {
    manager_refusef(ch, "Item not found, group or mid=(%s) num=(%s) \r\n", spec.text, number_text);
    return;
  }
  manager_replyf(ch, "Found item %s %d \r\n", group_name(g), n);
  char entry[DB_ENTRY_TEXT];
  manager_reply(ch, db_index_entry_text(entry, g, n));
  manager_reply(ch, item_head(g, n) ? "Retrieved header successfully\n"
                                    : "Header could not be Retrieved\n");
  manager_reply(ch, item_body_all(g, n) ? "Retrieved body successfully\n"
                                        : "Body could not be Retrieved\n");
  if (const char* line = hist_exists(spec.text)) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    manager_replyf(ch, "%s\r\n", text.c_str());
  }
}

// ---- Single articles ---------------------------------------------------------------------

int mw_cancel(int ch, const manager_line& m) {
  arg_copy spec(m.arg1);
  int g, n;
  if (!item_locate(spec.text, m.arg2, &g, &n)) {
    manager_refusef(ch, "\tItem not found {%s}\r\n", spec.text);
    return 1;
  }
  manager_replyf(ch, "\tCancelling item %d from group %s\r\n", n, group_name(g));
  // The manager cancels any article, and approves the cancel of one in a
  // moderated group.
  post_manager_set(1);
  item_cancel(ch, g, n);
  post_manager_set(0);
  return 1;
}

namespace {

// The article a delete word names, announced; false (answered) when none.
bool delete_target(int ch, const manager_line& m, int* g, int* n) {
  arg_copy spec(m.arg1);
  if (!item_locate(spec.text, m.arg2, g, n)) {
    manager_refusef(ch, "Item not found {%s}\r\n", spec.text);
    return false;
  }
  manager_replyf(ch, "Deleting item %d from group %s\r\n", *n, group_name(*g));
  return true;
}

}  // namespace

int mw_killitem(int ch, const manager_line& m) {
  int g, n;
  if (!delete_target(ch, m, &g, &n)) return 1;
  delete_all(ch, g, n);
  after_delete();
  return 1;
}

int mw_delete_items(int ch, const manager_line& m) {
  int g = find_group(m.arg1);
  if (g < 0) {
    manager_refusef(ch, "Item not found {%s}\r\n", m.arg1);
    manager_reply(ch, "Usage: kestrick delete_items group.name from to\r\n");
    return 1;
  }
  int from = number(m.arg2), to = number(m.arg3);
  manager_replyf(ch, "Deleting items %d-%d from group %s\r\n", from, to, group_name(g));
  item_delete_range(ch, g, from, to);
  after_delete();
  return 1;
}

int mw_killone(int ch, const manager_line& m) {
  int g, n;
  if (!delete_target(ch, m, &g, &n)) return 1;
  item_delete(g, n);
  db_caches_clear();
  return 1;
}

int mw_reject(int ch, const manager_line& m) {
  if (hist_exists(m.arg1)) {
    manager_replyf(ch, "Item already in history file {%s}\r\n", m.arg1);
    return 1;
  }
  // A history line of long ago: later offers are refused as known.
  if (!hist_add(m.arg1, "1-Jan-95 1:01:01 GMT", "", "") || !hist_commit()) {
    manager_refusef(ch, "Item could not be added to the history file {%s}\r\n", m.arg1);
    return 1;
  }
  manager_replyf(ch, "Item will be refused in future {%s}\r\n", m.arg1);
  return 1;
}

int mw_histforget(int ch, const manager_line& m) {
  if (hist_forget(m.arg1))
    manager_reply(ch,
                  "Item temporarily removed from history (so it will be accepted next time it is "
                  "offerred)\r\n");
  else
    manager_refuse(ch, "Item NOT FOUND\r\n");
  return 1;
}

int mw_cancelitem(int ch, const manager_line& m) {
  int g = -1, n = 0;
  if (hist_find(m.arg1, &g, &n) && g >= 0) {
    manager_replyf(ch, "Generating cancel for item %d from group %s\r\n", n, group_name(g));
    cancelitem(g, n);
  } else {
    manager_refusef(ch, "Item not found {%s}\r\n", m.arg1);
  }
  return 1;
}

// ---- Cancels and copies ------------------------------------------------------------------

string_object* cancel_make(const string_object* head, const char* id) {
  static string_object* out = str_new();
  str_reset(out);
  static constexpr const char* skip[] = {"Path:", "Message-ID:"};
  std::string seen[2];
  head_walk(str_data(head), str_len(head), skip, out, seen);
  str_printf(out, "Message-ID: <%ld_%s\r\n", long(std::time(nullptr)), id_text(seen[1]).c_str());
  str_printf(out, "Control: cancel %s\r\n", id);
  return out;
}

void cancelitem(int group, int n) {
  const string_object* head = item_head(group, n);
  if (!head) {
    emsg("copy_cancel failed\n");
    return;
  }
  char id[MSGID_TEXT_MAX + 1];
  strncpy0(id, item_header(head, "Message-ID:"), MSGID_TEXT_MAX);
  string_object* text = cancel_make(head, id);
  str_append(text, "\r\nCancelling message on private group\r\n");
  int stored = 0;
  {
    feed_local_scope local;
    stored = item_store(text, item_origin{});
  }
  imsg(stored == 1 ? "Cancel successfully created\n" : "Cancel failed\n");
}

string_object* copy_replce(const string_object* article, const char* to) {
  static string_object* out = str_new();
  int gid = group_gid(find_group(to));
  str_reset(out);
  str_printf(out, "Newsgroups: %s\r\n", to);
  static constexpr const char* skip[] = {"Newsgroups:", "References:", "Message-ID:"};
  std::string seen[3];
  head_walk(str_data(article), str_len(article), skip, out, seen);
  str_printf(out, "Message-ID: <%d_%s\r\n", gid, id_text(seen[2]).c_str());
  if (seen[1].size() > 11) {
    std::string refs = seen[1].substr(11, REFERENCES_MAX);
    std::string line = "References:";
    size_t at = 0;
    while (at < refs.size() && line.size() <= size_t(REFERENCES_MAX)) {
      size_t start = refs.find_first_not_of(" \t\r\n", at);
      if (start == std::string::npos) break;
      size_t end = refs.find_first_of(" \t\r\n", start);
      if (end == std::string::npos) end = refs.size();
      std::string word = refs.substr(start, end - start);
      if (word.size() > 1 && word.front() == '<' && word.back() == '>')
        line += " <" + std::to_string(gid) + "_" + word.substr(1);
      at = end;
    }
    str_append(out, line.c_str());
    str_append(out, "\r\n");
  }
  return out;
}

int item_copy(int ch, const char* from, const char* to, int n) {
  int g_from, g_to;
  if (!copy_groups(ch, from, to, &g_from, &g_to)) return 0;
  return copy_one(ch, g_from, to, n, true, false) == copy_result::stored;
}

void group_copy(int ch, const char* from, const char* to) {
  int g_from, g_to;
  if (!copy_groups(ch, from, to, &g_from, &g_to)) return;
  for (group_walk w(g_from); w.more(); w.next())
    if (copy_one(ch, g_from, to, w.n, false, true) == copy_result::broken) return;
}

void subject_copy(int ch, const char* from, const char* to, const char* subject, const char* id,
                  int move) {
  const char* verb = !*to ? "Delete" : move ? "Move" : "Copy";
  manager_replyf(ch, "%s from (%s) to (%s) subject=\"%s\" mid=\"%s\" \n", verb, from, to, subject,
                 id);
  imsg("ncmd: %s from (%s) to (%s) subject=\"%s\" mid=\"%s\" \n", verb, from, to, subject, id);
  int g_from, g_to;
  if (!copy_groups(ch, from, to, &g_from, &g_to)) return;
  for (group_walk w(g_from); w.more(); w.next()) {
    const string_object* head = item_head(g_from, w.n);
    if (!head || !chosen(w.n, head, subject, id)) continue;
    manager_replyf(ch, "Processing item %d, %s\r\n", w.n, item_header(head, "Subject:"));
    // A move deletes the original only once its copy is stored.
    if (*to && item_copy(ch, from, to, w.n) != 1) continue;
    if (move) {
      item_delete(g_from, w.n);
      db_caches_clear();
    }
  }
}

// ---- Backup to a bag file -------------------------------------------------------------------

void backup_groups(int ch, const char* pattern) {
  manager_reply(ch, "500 Warning: this command locks up the server for several minutes\r\n");
  std::vector<backup_record> records;
  for (const char* line = hist_seek(0); line && records.size() < size_t(BACKUP_MAX);
       line = hist_next()) {
    time_t expires = hist_line_expires(line);
    for (const char* name = hist_groupfirst(line); name; name = hist_groupnext()) {
      if (!match_list(pattern, name)) continue;
      char group_text[BACKUP_GROUP_MAX + 1];
      strncpy0(group_text, name, BACKUP_GROUP_MAX);
      int g = group_find(group_text);
      if (g >= 0) records.push_back({g, hist_groupnum(), expires});
      break;
    }
  }
  int written = 0;
  if (!records.empty()) {
    std::stable_sort(records.begin(), records.end(),
                     [](const backup_record& a, const backup_record& b) { return a.expires < b.expires; });
    std::string path = work_path("backup.bag");
    std::string temp = path + ".tmp";
    FILE* out = std::fopen(temp.c_str(), "w");
    if (!out) {
      emsg("Unable to open output file\n");
    } else {
      imsg("done step one %d\n", int(records.size()));
      bool failed = false;
      for (const backup_record& r : records) {
        const string_object* head = item_head(r.group, r.number);
        if (!head) continue;
        static string_object* head_copy = str_new();
        str_copy(head_copy, head);
        const string_object* body = item_body_all(r.group, r.number);
        if (!body) continue;
        if (std::fputs("#! rnews 0\n", out) == EOF || !bag_write_part(out, head_copy)) {
          emsg("Write failed to uucp file\n");
          failed = true;
          break;
        }
        if (std::fputc('\n', out) == EOF || !bag_write_part(out, body)) {
          emsg("Write failed uucp\n");
          failed = true;
          break;
        }
        written++;
      }
      // A bag that could not be written whole is not left under the name.
      if (std::fflush(out) != 0) failed = true;
      if (std::fclose(out) != 0) failed = true;
      if (failed || written == 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
        file_delete(temp.c_str());
        if (failed) written = 0;
      }
    }
  }
  manager_replyf(ch, "%d articles sent to bag file\r\n", written);
  manager_reply(ch, ".\r\n");
}

// ---- Removal of the old spool tree ------------------------------------------------------------

const char* spool_tree_next() {
  while (!tree_stack.empty()) {
    std::string path = std::move(tree_stack.back());
    tree_stack.pop_back();
    if (path.back() == '/') {
      tree_result = path;
      return tree_result.c_str();
    }
    char dir[PATH_SPLIT_DIR], name[PATH_SPLIT_NAME];
    if (!path_split(path.c_str(), dir, name)) continue;
    if (!*name || !std::strcmp(name, ".") || !std::strcmp(name, "..") || store_name(name)) continue;
    path_kind kind = path_kind_of(path.c_str());
    if (std::strchr(name, '.')) {
      if (kind != path_kind::file) continue;
      tree_result = path;
      return tree_result.c_str();
    }
    // Only directories are entered; a link is never followed out of the spool.
    if (kind == path_kind::directory) tree_push_entries(path);
  }
  return nullptr;
}

void spool_remove_tree(int ch) {
  if (file_exists(log_path("upgrade.dat"))) {
    manager_refuse(ch, "An upgrade is not finished (upgrade.dat exists), the tree is kept\r\n");
    return;
  }
  std::string root = config_str(cfg::SPOOL);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  tree_stack.clear();
  tree_push_entries(root);
  while (const char* path = spool_tree_next()) {
    std::string p = path;
    if (p.back() == '/') {
      p.pop_back();
      // The spool itself and directories whose names hold a '.' stay.
      if (p == root || p.find('.', root.size()) != std::string::npos) continue;
      if (dir_delete(p.c_str())) manager_replyf(ch, "Deleting Directory %s\r\n", p.c_str());
      continue;
    }
    std::string name = p.substr(p.rfind('/') + 1);
    if (name.find(".idx") == std::string::npos && name.find(".itm") == std::string::npos) continue;
    manager_replyf(ch, "Deleting %s\r\n", p.c_str());
    if (!file_delete(p.c_str())) emsg("remove_tree: cannot delete %s\n", p.c_str());
  }
}
