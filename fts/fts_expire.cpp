// Full-text search index: removing expired articles and rotating the files.
#include "fts/fts_expire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "fts/fts.h"
#include "fts/fts_index.h"
#include "fts/fts_search.h"
#include "lib/crash_point.h"
#include "lib/log.h"

namespace {

constexpr int LINE_MAX_FTS = 590;

// The deleted-article table: (group, number) -> matched a reference.
std::unordered_map<uint64_t, bool> deleted;

uint64_t del_key(int group, int number) {
  return uint64_t(uint32_t(group)) << 32 | uint32_t(number);
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::string path_of(const char* name) { return fts_file_path(name); }

// The _n and _o names of an index file ("words.fts" -> "words_n.fts").
std::string variant(const std::string& name, const char* suffix) {
  size_t dot = name.rfind('.');
  return name.substr(0, dot) + suffix + name.substr(dot);
}

// The file pairs rotated, in order.
std::vector<std::string> pair_names() {
  return {"words.fts", "groups.fts", fts_st().point_name};
}

bool sync_path(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// link or rename, tried up to 100 times a second apart.
bool retried(bool (*op)(const char*, const char*), const std::string& from, const std::string& to) {
  for (int attempt = 0; attempt < 100; attempt++) {
    if (op(from.c_str(), to.c_str())) return true;
    emsg("Rename failed\n");
    if (attempt == 99) break;
    emsg("Attempting rename again %s -> %s \n", from.c_str(), to.c_str());
    sleep(1);
  }
  return false;
}

bool do_link(const char* from, const char* to) { return ::link(from, to) == 0 || errno == EEXIST; }
bool do_rename(const char* from, const char* to) { return ::rename(from, to) == 0; }

// One pair: the current file keeps its _o name too, then the _n file takes
// the current name; the current name never goes missing.
void rotate_pair(const std::string& name) {
  std::string cur = path_of(name.c_str());
  std::string n = variant(cur, "_n");
  std::string o = variant(cur, "_o");
  if (!exists(n)) return;
  if (exists(cur) && !exists(o) && !retried(do_link, cur, o)) {
    emsg("Unable to rename {%s} {%s} \n", cur.c_str(), o.c_str());
  }
  crash_point(("fts_link_" + name).c_str());
  if (!retried(do_rename, n, cur)) {
    emsg("Fatal: Unable to rename {%s} {%s} \n", n.c_str(), cur.c_str());
    fts_die("Rename failed, you must rename the file by hand then restart tfts\n", "fts exiting\n");
  }
  crash_point(("fts_rename_" + name).c_str());
}

// Writes groups_n.fts; false when it cannot.
bool groups_write(const std::string& path) {
  fts_state& st = fts_st();
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    emsg("Cannot read groups\n");
    return false;
  }
  bool ok = true;
  for (int g = 0; g < st.groupmax && g < int(st.names.size()); g++) {
    if (st.names[size_t(g)].empty()) continue;
    if (std::fprintf(f, "%s:%d:%d\n", st.names[size_t(g)].c_str(), g, 0) < 0) {
      emsg("Error writing groups.new file\n");
      ok = false;
      break;
    }
  }
  if (ok) std::fprintf(f, "total_items:%ld:%ld\n", st.total_items, st.total_items);
  st.total_written = st.total_items;
  ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0 && ok;
  if (std::fclose(f) != 0) ok = false;
  if (!ok) emsg("Error writing groups.new file\n");
  return ok;
}

}  // namespace

void fts_mark_del(int group, int number) {
  if (group < 0 || number < 0) emsg("fts_mark_del: %d %d\n", group, number);
  int bucket = (group + number) % 10000;
  if (bucket < 0) emsg("Fatal error, hasdel g=%d num=%d = %d \n", group, number, bucket);
  deleted[del_key(group, number)] = false;
}

int fts_is_del(int group, int number) {
  int gmax = fts_st().groupmax;
  if ((group > 32000 && group < 65500) || (group > gmax && group < 65500) || group < 0 ||
      number < -2) {
    imsg("fts_is_del: %d %d\n", group, number);
    return 1;
  }
  auto it = deleted.find(del_key(group, number));
  if (it == deleted.end()) return 0;
  it->second = true;
  return 1;
}

int fts_rewrite() {
  fts_state& st = fts_st();
  // A word cannot be in more articles than there are: a count left short
  // (an index written before the count was saved) is raised to the
  // references of the most common word.
  for (const fts_word& w : st.words)
    if (w.count > st.total_items) st.total_items = w.count;
  // Without word_max no word is forgotten: a default must not erase words
  // that articles still hold.
  long bound = -1;
  if (st.conf.word_max > 0) {
    bound = long(st.conf.word_max) * st.total_items / 100;
    if (bound < 100) bound = 100;
  }
  for (const char* name : {"switch.fts", "words_o.fts", "groups_o.fts"}) fts_remove(path_of(name).c_str());
  fts_remove(variant(path_of(st.point_name.c_str()), "_o").c_str());
  std::string point_n = variant(path_of(st.point_name.c_str()), "_n");
  fts_point_out out;
  out.fd = ::open(point_n.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out.fd < 0) {
    filemsg("Could not open %s\n", point_n.c_str());
    return 0;
  }
  // The scratch record at offset 0.
  {
    unsigned char rec[9] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0};
    out.buf.assign(rec, rec + st.recsize);
    out.size = st.recsize;
  }
  fts_files_open();
  std::vector<fts_ref> refs, kept;
  for (fts_word& w : st.words) {
    fts_read_into(w, &refs);
    long j = long(refs.size());
    if (j > st.total_items) st.total_items = j;
    w.first = w.wpos = -1;
    w.free = -1;
    // The count starts again with the references that stay.
    w.count = -1;
    if (bound >= 0 && j > bound) {
      char word[FTS_WORD_LEN + 1] = {};
      std::memcpy(word, w.word, FTS_WORD_LEN);
      imsg("Forgetting word {%s} used %ld/%ld times %ld%% max=%ld\n", word, j, st.total_items,
           st.total_items ? j * 100 / st.total_items : 0, bound);
      continue;
    }
    kept.clear();
    for (const fts_ref& r : refs)
      if (!fts_is_del(r.group, r.number)) kept.push_back(r);
    if (!kept.empty()) write_one(&out, -1, &w, kept.data(), kept.size());
    if (out.buf.size() > (1 << 20)) fts_point_flush(&out);
  }
  fts_point_flush(&out);
  bool synced = ::fsync(out.fd) == 0;
  ::close(out.fd);
  if (!synced) fts_die("Writing to point file failed, fts will now die\n", "fts exiting\n");
  crash_point("fts_sync_point");
  imsg("Write words\n");
  std::string words_n = path_of("words_n.fts");
  int wfd = ::open(words_n.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (wfd < 0) {
    filemsg("Could not open %s\n", words_n.c_str());
    return 0;
  }
  std::vector<unsigned char> bytes(st.words.size() * FTS_WORD_REC);
  for (size_t i = 0; i < st.words.size(); i++) {
    st.words[i].offset = int32_t(i * FTS_WORD_REC);
    fts_word_encode(st.words[i], bytes.data() + i * FTS_WORD_REC);
  }
  bool ok = fts_pwrite(wfd, bytes.data(), bytes.size(), 0) && ::fsync(wfd) == 0;
  ::close(wfd);
  if (!ok) fts_die("Word append failed\n", "Fts dieing because word append failed \n");
  crash_point("fts_sync_words");
  imsg("write groups \n");
  if (!groups_write(path_of("groups_n.fts"))) return 0;
  crash_point("fts_sync_groups");
  imsg("rename both\n");
  fts_files_close();
  // The marker is on disk before the first name changes.
  std::string marker = path_of("rotate.fts");
  if (!fts_write_text(marker.c_str(), "Rotating the fts files, readers wait\n") ||
      !sync_path(marker)) {
    emsg("Couldn't write {%s}\n", marker.c_str());
    return 0;
  }
  crash_point("fts_marker");
  fts_rotation_pairs();
  st.point_size = out.size;
  st.words_size = int64_t(st.words.size()) * FTS_WORD_REC;
  fts_rotation_finish();
  return 1;
}

void fts_rotation_pairs() {
  for (const std::string& name : pair_names()) rotate_pair(name);
}

void fts_rotation_finish() {
  fts_hash_write();
  std::string marker = path_of("rotate.fts");
  crash_point("fts_unmark");
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT)
    emsg("Couldn't remove file {%s} \n", marker.c_str());
  fts_write_text(path_of("switch.fts").c_str(),
                 "Time to switch to new versions of fts files due to expire\n");
  emsg("Switch scheduled\n");
}

void fts_expire_run() {
  fts_state& st = fts_st();
  emsg("Expire starts\n");
  fts_files_open();
  fts_cache_flush();
  fts_files_close();
  fts_files_open();
  std::string del = path_of("expire.del"), work = path_of("expire.do");
  // A list left by an interrupted run goes first; a new one waits for the
  // next run rather than replace it.
  if (exists(work)) {
    imsg("Processing %s left by an earlier run, %s waits\n", work.c_str(), del.c_str());
  } else if (::rename(del.c_str(), work.c_str()) != 0) {
    filemsg("Rename failed %s %s\n", del.c_str(), work.c_str());
  }
  FILE* f = std::fopen(work.c_str(), "r");
  if (!f) {
    imsg("Expire nothing to process\n");
    imsg("No file to expire at the moment {%s}\n", work.c_str());
    return;
  }
  char line[LINE_MAX_FTS + 2];
  while (std::fgets(line, sizeof line, f)) {
    char* group = std::strtok(line, " \t\r\n");
    char* number = group ? std::strtok(nullptr, " \t\r\n") : nullptr;
    if (!group || !number) continue;
    auto it = st.group_index.find(std::string_view(group));
    if (it == st.group_index.end()) continue;
    fts_mark_del(it->second, std::atoi(number));
  }
  std::fclose(f);
  imsg("Expire point file\n");
  if (!fts_rewrite()) {
    // The table was changed for files that did not take its place.
    emsg("Expire failed, %s kept for the next run\n", work.c_str());
    deleted.clear();
    fts_close();
    fts_open();
    return;
  }
  imsg("Expire free del\n");
  long matched = 0;
  for (auto& entry : deleted) matched += entry.second ? 1 : 0;
  st.total_items -= matched;
  if (st.total_items < 0) st.total_items = 0;
  deleted.clear();
  fts_total_write();
  imsg("Expire remove \n");
  if (::unlink(work.c_str()) != 0) emsg("Couldn't remove file {%s} \n", work.c_str());
}
