// Outside sorter benchmark: fills one 10 MB bucket with about 4,500 articles
// of 100 groups (one in ten cross-posted to a second group), plays the
// sorter (the bucket's records ordered by group and number into
// torvasrt.itm, the entries into torvasrt.pat), then times the scheduler's
// step that checks the result, swaps the bucket and patches the index, and
// within it the time the readers are paused. Every article is read back and
// compared afterwards.
//
// Usage: bsort_bench [bucket MB=10]   (the spool lives in a temporary
// directory that is removed at the end)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_spool.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_time.h"
#include "lib/str.h"
#include "store/bsort.h"
#include "store/db_add.h"
#include "store/db_append.h"
#include "store/db_bucket.h"
#include "store/db_get.h"
#include "store/db_index.h"
#include "store/db_start.h"
#include "store/group.h"
#include "store/group_dir.h"
#include "store/le_bytes.h"

namespace {

constexpr int GROUPS = 100;

// The readers' pause, timed: the index switch pauses them around the swap.
std::chrono::steady_clock::time_point paused_at;
double paused_for = 0;

time_t clock_now = 2000000000;
time_t bench_clock() { return clock_now; }

void article(string_object* s, long k) {
  str_truncate(s, 0);
  str_printf(s,
             "Path: bench!not-for-mail\r\nFrom: poster%ld@example.com\r\nNewsgroups: bench.group%ld\r\n"
             "Subject: article %ld\r\nMessage-ID: <%ld.bsort@example.com>\r\n"
             "Date: Mon, 1 Jan 2024 00:00:00 GMT\r\nLines: 30\r\n\r\n",
             k % 977, k % GROUPS, k, k);
  for (int line = 0; line < 30; line++)
    str_printf(s, "body line %02d of article %08ld, some words to fill the line up\r\n", line, k);
}

std::string record_bytes(int group, int number) {
  int length = 0;
  string_object* s = db_get(group, number, 0, 1 << 20, &length);
  return s ? std::string(str_data(s), size_t(str_len(s))) : std::string();
}

struct record {
  int32_t gid, number, offset;
  size_t length;
};

// The sorter's work: records ordered by gid and number.
bool play_sorter(int fid) {
  std::string bucket(FID_NAME(fid));
  std::ifstream in(bucket, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<record> recs;
  for (size_t at = 0; at + 28 <= data.size();) {
    size_t text = std::stoul(data.substr(at + 1, 8));
    recs.push_back({std::stoi(data.substr(at + 21, 6)), std::stoi(data.substr(at + 10, 10)), int32_t(at), 29 + text});
    at += 29 + text;
  }
  std::sort(recs.begin(), recs.end(),
            [](const record& a, const record& b) { return a.gid != b.gid ? a.gid < b.gid : a.number < b.number; });
  std::string sorted;
  sorted.reserve(data.size());
  std::vector<unsigned char> pat(BSORT_HEADER_BYTES, 0);
  le_put32(&pat[0], BSORT_VERSION);
  le_put32(&pat[4], int32_t(recs.size()));
  le_put32(&pat[8], 1);
  le_put32(&pat[12], fid);
  le_put32(&pat[16], db_range_first(fid));
  le_put32(&pat[20], db_range_last(fid));
  for (const record& r : recs) {
    unsigned char e[BSORT_ENTRY_BYTES] = {};
    le_put32(e, r.gid);
    le_put32(e + 4, r.number);
    le_put32(e + 8, r.offset);
    le_put32(e + 12, int32_t(sorted.size()));
    pat.insert(pat.end(), e, e + sizeof e);
    sorted.append(data, size_t(r.offset), r.length);
  }
  std::ofstream(path_replace_file(bucket.c_str(), "torvasrt.itm"), std::ios::binary) << sorted;
  std::ofstream(work_path("torvasrt.pat"), std::ios::binary)
      .write(reinterpret_cast<const char*>(pat.data()), std::streamsize(pat.size()));
  std::printf("sorter played: %zu records, %zu bytes\n", recs.size(), sorted.size());
  return sorted.size() == data.size();
}

}  // namespace

void readers_pause() { paused_at = std::chrono::steady_clock::now(); }
void readers_unpause() { paused_for = seconds_since(paused_at); }

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 10;
  std::string home = bench_home("bsort_bench", GROUPS);
  if (home.empty()) return 2;
  std::ofstream(home + "/torva.conf", std::ios::app) << "DB_SORT true\nBUCKET_SIZE " << mb * 1000000 << "\n";
  config_read();
  now_set_source(bench_clock);
  db_alloc_groups();
  active_read();
  if (db_start() != 1) return 1;

  // Fill the first bucket up to its size.
  string_object* text = str_new();
  std::map<std::pair<int, int>, std::string> stored;
  int fid = -1;
  long k = 0;
  for (;; k++) {
    article(text, k);
    int g = int(k % GROUPS), n = int(k / GROUPS) + 1;
    if (db_add(g, n, text) != 1) return 1;
    const mrec* m = db_index_entry(g, n);
    if (fid < 0) fid = m->fid;
    if (m->fid != fid) break;
    if (k % 10 == 0 && db_add_link((g + 37) % GROUPS, 100000 + int(k)) != 1) return 1;
  }
  db_index_flush();
  pile_buckets_flush();
  for (long j = 0; j < k; j++) {
    int g = int(j % GROUPS), n = int(j / GROUPS) + 1;
    stored[{g, n}] = record_bytes(g, n);
    if (j % 10 == 0) stored[{(g + 37) % GROUPS, 100000 + int(j)}] = stored[{g, n}];
  }
  std::printf("bucket %d: %ld articles, %lld bytes, %zu index records\n", fid, k,
              (long long)file_length(FID_NAME(fid)), stored.size());

  bsort_queue(fid);
  clock_now += 3;
  bsort_sched();
  if (bsort_sorting_fid() != fid || !play_sorter(fid)) return 1;
  clock_now += 3;
  auto start = std::chrono::steady_clock::now();
  bsort_sched();
  double took = seconds_since(start);
  std::printf("result taken in (checks, swap, index patch) in %.3f s; readers paused %.3f s\n", took, paused_for);

  db_read_close();
  db_caches_clear();
  long wrong = 0;
  for (const auto& [key, bytes] : stored)
    if (bytes.empty() || record_bytes(key.first, key.second) != bytes) wrong++;
  std::printf("read back %zu records: %ld wrong; bsort.dat %s\n", stored.size(), wrong,
              file_exists(work_path("bsort.dat")) ? "left" : "removed");
  std::printf("target: under 0.500 s, readers paused under 0.500 s: %s\n",
              took < 0.5 && paused_for < 0.5 && wrong == 0 ? "met" : "NOT met");
  str_free(text);
  db_shutdown();
  std::filesystem::remove_all(home);
  return wrong ? 1 : 0;
}
