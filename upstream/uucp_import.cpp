#include "upstream/uucp_import.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "feeds/feed_queue.h"
#include "feeds/readonly_posts.h"
#include "lib/config.h"
#include "lib/hooks.h"
#include "lib/lib_file.h"
#include "lib/line_reader.h"
#include "lib/log.h"
#include "lib/msg.h"
#include "lib/nntp_sock.h"
#include "lib/nntp_wait.h"
#include "lib/sary.h"
#include "lib/str.h"
#include "newsdb/item_store.h"
#include "server/stats_feed.h"
#include "upstream/suck.h"

namespace {

constexpr int SEARCH_LIMIT = 4000;   // non-rnews lines before a bag is given up
constexpr time_t SCAN_SECONDS = 60;  // the bag directory is listed at most this often
constexpr const char* BUG_NAME = "uucp.bug";

bool starts_with(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// The count of an rnews line (digits from its tenth character on, as atoi
// reads them): 0 when there is none; false when it does not fit an int.
bool rnews_count(const std::string& line, long* count) {
  size_t at = 9;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) at++;
  long value = 0;
  for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); at++) {
    value = value * 10 + (line[at] - '0');
    if (value > INT_MAX) return false;
  }
  *count = value;
  return true;
}

// The directory part of a path with its separator ("" when none).
std::string dir_part(const std::string& path) {
  size_t cut = path.find_last_of("/\\]");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// ---- UUCP import state ------------------------------------------------------------

struct uucp_state {
  time_t slice_second = 0;  // the second the current run began
  int skip = 0;             // runs passed over during an expire
  std::vector<std::string> bags;  // names of the last listing
  size_t next_bag = 0;
  bool listed = false;      // bags holds a listing not yet used up
  time_t last_scan = 0;
  std::string bag_dir;      // directory of the listing
  line_reader bag;          // the open bag
  std::string path;         // its path
  string_object* article = nullptr;  // the article being collected, CR LF text
  long hlen = 0;            // article bytes still due; <= 0: an rnews line is due
  bool simple = false;      // articles end at the next rnews line (for this bag)
  bool complete = false;    // the article's count has ended: stored at an rnews line
  bool error = false;       // a format error: the bag is set aside at its end
  bool stop = false;        // a store failed for lack of disk space
  bool dropping = false;    // the article is over the size limit: skip its lines
  int search = 0;           // lines met where an rnews line was due
  long line_number = 0;
  long offset = 0;          // bytes of the bag read
  long line_start = 0;      // where the line being handled begins
  long record_start = 0;    // where the rnews line of the last record begins
  bool lf_missing = false;  // the last line read had no LF: the bag ended inside it
  long error_at = -1;       // record_start at the first format error, -1 none
  std::string reason;       // what that error was
  int nok = 0;
  int nfail = 0;
  int duplicates = 0;
  double bytes = 0;
  time_t stats_start = 0;
  bool stats_taken = false;
  bool slice_full = false;  // the last run ended at the change of second, work left
  bool hurried = false;     // the loop's wait was set to 0 for the next slice
  std::string line;
};
uucp_state uu;

void report_stats() {
  time_t now = std::time(nullptr);
  stats_feed("suck_uucp", long(now - uu.stats_start), uu.nfail, uu.nok, uu.duplicates, uu.bytes, 0);
  uu.nok = uu.nfail = uu.duplicates = 0;
  uu.bytes = 0;
  uu.stats_start = now;
}

// Stores the collected article as one from the UUCP feed and empties it.
void uucp_store() {
  msg_set_peer("suck_uucp");
  int stored = item_store(uu.article, item_origin{.uucp = true});
  bool duplicate = item_was_duplicate();
  // Only a write that found the disks full (the store marks them so) waits;
  // any other save failure, such as an article too big for the store, is a
  // refusal.
  bool disk = item_save_failed() && !disk_space_check();
  if (!stored && item_refused_unapproved()) {
    if (config_bool(cfg::UUCP_SEND_MOD)) {
      if (uucp_post_moderated(uu.article))
        stored = 1;
      else
        imsg("Moderated post from bag file failed\n");
    } else {
      imsg("Bag file contained un-approved moderator post, set uucp_send_mod true to send these to "
           "moderator instead of rejecting\n");
    }
  }
  if (stored) {
    uu.search = 0;
    uu.nok++;
    uu.bytes += double(str_len(uu.article));
  } else {
    if (duplicate)
      uu.duplicates++;
    else
      uu.nfail++;
    if (disk) uu.stop = true;
  }
  str_reset(uu.article);
}

// Takes one article line: dot-stuffed as the store keeps text. An article
// over the limit is emptied and the rest of it skipped.
void uucp_append(const std::string& line) {
  if (uu.dropping) return;
  if (!line.empty() && line[0] == '.') str_append(uu.article, ".");
  str_append_sv(uu.article, line);
  str_append(uu.article, "\r\n");
  if (str_len(uu.article) > nntp_max_strlen()) {
    emsg("Article exceeded item_max in suck\n");
    str_reset(uu.article);
    uu.dropping = true;
    uu.nfail++;
  }
}

// A format error in the record being read (or in the lines after it); the
// first one's reason is kept for the log.
void bag_error(const std::string& reason) {
  uu.error = true;
  if (uu.error_at >= 0) return;
  uu.error_at = uu.record_start;
  uu.reason = reason;
}

// Moves from to the first free failed-bag name of the bag's directory, never
// over an earlier one: that name, or "" when the move failed.
std::string move_aside(const std::string& from) {
  std::string base = dir_part(uu.path) + BUG_NAME;
  for (int k = 0; k < 100000; k++) {
    std::string to = k ? base + "." + std::to_string(k) : base;
    int r = file_rename_new(from.c_str(), to.c_str());
    if (r == 1) return to;
    if (r < 0) {
      filemsg("Unable to rename {%s} to {%s} \n", from.c_str(), to.c_str());
      return "";
    }
  }
  return "";
}

// The bag is set aside under the first free failed-bag name.
void bag_failure() {
  uu.bag.close();
  std::string to = move_aside(uu.path);
  emsg("suck_uucp: Failed so renaming to %s, nok = %d, nfail=%d\n", to.c_str(), uu.nok, uu.nfail);
  report_stats();
}

// Copies the bag from its last record's rnews line to its end, byte for
// byte, to a failed-bag name of its own: the name, or "" when that failed.
// The copy is on disk before it takes the name, and the bag goes only then.
std::string tail_aside() {
  std::string part = dir_part(uu.path) + BUG_NAME + ".part";
  FILE* in = xfopen(uu.path.c_str(), "rb");
  FILE* out = in ? xfopen(part.c_str(), "wb") : nullptr;
  bool ok = in && out && std::fseek(in, uu.record_start, SEEK_SET) == 0;
  char buf[65536];
  for (size_t n; ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0;)
    ok = std::fwrite(buf, 1, n, out) == n;
  if (in && std::ferror(in)) ok = false;
  if (out && (std::fflush(out) != 0 || fsync(fileno(out)) != 0)) ok = false;
  if (out && xfclose(out) != 0) ok = false;
  if (in) xfclose(in);
  std::string to = ok ? move_aside(part) : "";
  if (to.empty()) {
    filemsg("Unable to write {%s} \n", part.c_str());
    file_delete(part.c_str());
  }
  return to;
}

// A store failed for want of disk space: the bag stays where it is and is
// read again from its start once there is room.
void bag_wait_for_space() {
  uu.bag.close();
  emsg("suck_uucp: Store failed for lack of disk space, leaving %s to read again, nok = %d, "
       "nfail=%d\n",
       uu.path.c_str(), uu.nok, uu.nfail);
  if (uu.next_bag > 0 && uu.listed) uu.next_bag--;
  report_stats();
}

// The bag ended: true when it was deleted and the next may be read.
bool end_of_bag() {
  uu.bag.close();
  msg_set_peer("suck_uucp");
  if (uu.simple || uu.complete) {
    if (str_len(uu.article) > 0 && !uu.dropping) uucp_store();
  } else if (uu.hlen > 0) {
    // The line end the last line lacks was counted as there.
    long missing = uu.hlen + (uu.lf_missing ? 1 : 0);
    imsg("End of bag file while expecting %d more bytes\n", int(missing));
    // Cut short: the article is kept aside so that it is not lost.
    bag_error("the bag ends " + std::to_string(missing) + " bytes before its count");
    if (!uu.dropping) uu.nfail++;
  }
  str_reset(uu.article);
  uu.dropping = uu.complete = false;
  if (uu.stop) {
    bag_wait_for_space();
    return false;
  }
  // Only the last record is faulty and the bag holds others: that record
  // alone is kept aside, and the bag, whose other articles were taken, goes.
  std::string aside;
  if (uu.error && uu.error_at > 0 && uu.error_at == uu.record_start) aside = tail_aside();
  if (uu.error && aside.empty()) {
    bag_failure();
    return false;
  }
  // The bag goes only once what its articles queued for other sites is on
  // disk: a kill must not lose them with it.
  feed_queue_commit();
  if (!file_delete(uu.path.c_str())) filemsg("Unable to delete {%s} \n", uu.path.c_str());
  if (!aside.empty())
    emsg("suck_uucp: Kept the last article of %s aside as %s (%s), nok = %d, nfail=%d\n",
         uu.path.c_str(), aside.c_str(), uu.reason.c_str(), uu.nok, uu.nfail);
  report_stats();
  return true;
}

enum class step { next, fail, wait };

// One line of a bag read in simple mode.
step simple_line(const std::string& line) {
  if (starts_with(line, "#! rnews")) {
    uu.hlen = 0;
    uu.record_start = uu.line_start;
    uu.dropping = false;
    if (str_len(uu.article) > 0) uucp_store();
  } else {
    uucp_append(line);
  }
  return uu.stop ? step::wait : step::next;
}

// Drops the article being collected as one whose count does not fit; it is
// kept aside at the bag's end.
void count_misfit(const char* reason) {
  bag_error(reason);
  if (!uu.dropping) uu.nfail++;
  str_reset(uu.article);
  uu.dropping = false;
}

// One line of a bag whose records carry counts. The count alone says where
// an article ends, whatever its lines look like (a body may hold lines
// beginning "#! rnews"); an article is stored once the line after it is an
// rnews line or the end of the bag, so a count that does not fit its text
// drops the article instead of storing it cut or with a neighbour's lines.
// A bag's last line may lack its LF (ended false): its count fits with or
// without that line end.
step counted_line(const std::string& line, long length, bool crlf, bool ended) {
  bool rnews = starts_with(line, "#! rnews");
  if (uu.complete) {
    uu.complete = false;
    if (!rnews) {
      imsg("uucp: No rnews line after the article ending at line %d, dropped\n",
           int(uu.line_number - 1));
      count_misfit("no rnews line after its count");
    } else if (!uu.dropping) {
      uucp_store();
      if (uu.stop) return step::wait;
    }
    uu.dropping = false;
  }
  if (uu.hlen < 0) imsg("uucp: hlen = %d, thats odd: %s\n", int(uu.hlen), line.c_str());
  if (uu.hlen <= 0) {
    long count = 0;
    if (!rnews || !rnews_count(line, &count)) {
      uu.search++;
      imsg("Invalid header record, %s, searching %d \n", line.c_str(), uu.search);
      bag_error("a line where an rnews line was due");
      return uu.search > SEARCH_LIMIT ? step::fail : step::next;
    }
    uu.hlen = count;
    uu.record_start = uu.line_start;
    uu.dropping = false;
    // No count: the rest of this bag has articles separated by rnews lines.
    if (count == 0) uu.simple = true;
    return step::next;
  }
  long counted = length + 1;
  if (crlf && config_bool(cfg::UUCP_BINARY)) counted++;
  if (!ended && uu.hlen == length) counted = length;
  uu.hlen -= counted;
  uucp_append(line);
  if (uu.hlen > 0) return step::next;
  if (uu.hlen < 0) {
    imsg("End of item in middle of line, %d extra bytes\n", int(-uu.hlen));
    count_misfit("its count ends inside a line");
    uu.hlen = 0;
    // The count ran into an rnews line: most likely the next record's.
    return rnews ? counted_line(line, length, crlf, ended) : step::next;
  }
  uu.complete = true;
  return step::next;
}

// Reads the open bag until the slice ends (false) or the bag was read and
// deleted (true).
bool read_bag(time_t allowance) {
  long limit = nntp_max_strlen();
  for (long count = 0;; count++) {
    if (count % 1000 == 99 && std::time(nullptr) - allowance > uu.slice_second) {
      uu.slice_full = true;
      return false;
    }
    uu.line_number++;
    long length = 0;
    bool crlf = false;
    int r = uu.bag.next(uu.line, limit + 1, &length, &crlf);
    if (r == 0) return end_of_bag();
    if (r < 0) {
      filemsg("Read failed {%s} \n", uu.path.c_str());
      bag_failure();
      return false;
    }
    bool ended = uu.bag.ended;
    uu.lf_missing = !ended;
    uu.line_start = uu.offset;
    uu.offset += length + (crlf ? 1 : 0) + (ended ? 1 : 0);
    step s = uu.simple ? simple_line(uu.line) : counted_line(uu.line, length, crlf, ended);
    if (s == step::fail) {
      bag_failure();
      return false;
    }
    if (s == step::wait) {
      str_reset(uu.article);
      uu.dropping = uu.complete = false;
      bag_wait_for_space();
      return false;
    }
  }
}

// Lists the bag directory into uu.bags; false when there is nothing to read.
bool scan_bags() {
  time_t now = std::time(nullptr);
  if (uu.last_scan && now - uu.last_scan < SCAN_SECONDS) return false;
  uu.last_scan = now;
  std::string pattern = config_str(cfg::SUCK_UUCP);
  if (pattern.empty()) return false;
  bool default_names = pattern.find('*') == std::string::npos;
  if (default_names) pattern += "/*.bag";
  char dir[PATH_SPLIT_DIR];
  char wild[PATH_SPLIT_NAME];
  if (!path_split(pattern.c_str(), dir, wild)) return false;
  debugmsg("suck: Scanning (%s) (%s) \n", dir, wild);
  string_array* names = sary_new();
  uu.bags.clear();
  read_dir_matching(names, dir, wild);
  for (int i = 0; i < sary_count(names); i++) uu.bags.push_back(sary_get(names, i));
  // This server's feed and vorn name their batches NEWS%04d.BAG.
  if (default_names) {
    read_dir_matching(names, dir, "*.BAG");
    for (int i = 0; i < sary_count(names); i++) uu.bags.push_back(sary_get(names, i));
  }
  sary_free(names);
  // Oldest batch first: shorter numbers before longer ones.
  std::sort(uu.bags.begin(), uu.bags.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  uu.bags.erase(std::unique(uu.bags.begin(), uu.bags.end()), uu.bags.end());
  imsg("suck: suck_uucp: found %d files (%s) (%s) \n", int(uu.bags.size()), dir, wild);
  if (uu.bags.empty()) {
    debugmsg("suck: uucp no files found (%s) (%s)\n", dir, wild);
    return false;
  }
  uu.bag_dir = dir;
  uu.next_bag = 0;
  uu.listed = true;
  return true;
}


}  // namespace

// ---- UUCP import -----------------------------------------------------------------------

void uucp_suck() {
  long start_ms = msec_clock();
  long start_clock = cmdstat_clock();
  uu.slice_full = false;
  if (!config_bool(cfg::SUCK_UUCP_FASTER) && suck_state() == F_EXPIRE && uu.skip < 5) {
    uu.skip++;
  } else {
    uu.skip = 0;
    suck_uucp();
  }
  // A slice that ended at the change of second left work: the loop does not
  // wait before the new second's slice. The second has changed already, so
  // this never spins.
  if (uu.slice_full) {
    setsleep(0);
    uu.hurried = true;
  } else {
    uucp_rest();
  }
  cmdstat_add("uucp_suck", start_ms, start_clock);
}

void uucp_rest() {
  if (!uu.hurried) return;
  setsleep(1);
  uu.hurried = false;
}

void suck_uucp() {
  time_t now = std::time(nullptr);
  if (now == uu.slice_second) return;
  uu.slice_second = now;
  for (;;) {
    uu.search = 0;
    time_t allowance = config_bool(cfg::SUCK_UUCP_FASTER) ? 2 : 0;
    if (is_reader()) return;
    if (!disk_space_check()) {
      debugmsg("suck: uucp paused as disk space is full\n");
      return;
    }
    if (!uu.bag.is_open()) {
      uucp_next_bag();
      uu.hlen = 0;
      uu.simple = config_bool(cfg::UUCP_SIMPLE);
      uu.stop = uu.error = uu.dropping = uu.complete = uu.lf_missing = false;
      uu.line_number = uu.offset = uu.line_start = uu.record_start = 0;
      uu.error_at = -1;
      uu.reason.clear();
    }
    if (!uu.stats_taken) {
      uu.stats_taken = true;
      uu.stats_start = std::time(nullptr);
    }
    if (!uu.bag.is_open()) return;
    if (!uu.article) uu.article = str_new();
    if (!read_bag(allowance)) return;
  }
}

void uucp_next_bag() {
  if (!uu.listed || uu.next_bag >= uu.bags.size()) {
    if (uu.listed) {
      // Used up: the next call lists the directory again.
      uu.bags.clear();
      uu.listed = false;
      return;
    }
    if (!scan_bags()) return;
  }
  while (uu.next_bag < uu.bags.size()) {
    const std::string& name = uu.bags[uu.next_bag++];
    if (name.find(BUG_NAME) != std::string::npos) continue;
    uu.path = uu.bag_dir + "/" + name;
    imsg("suck: uucp processing %s\n", uu.path.c_str());
    if (!uu.bag.open(uu.path.c_str())) filemsg("Could not read {%s} \n", uu.path.c_str());
    return;
  }
}


void uucp_import_reset() {
  uu.bag.close();
  string_object* keep_article = uu.article;
  if (keep_article) str_reset(keep_article);
  uu = uucp_state{};
  uu.article = keep_article;
}
