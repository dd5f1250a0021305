// UUCP batch output: rnews batches of uucp feeds and their numbering.
#include "feeds/uucp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "feeds/feed.h"
#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "lib/sary.h"
#include "lib/str.h"

namespace {

constexpr int BUFFER_ROOM = UUCP_BUFFER - 2;  // bytes the buffer takes
constexpr int FLUSH_AT = 199000;             // a fill above this is written out

// The batch of one uucp feed, by feed index.
struct uucp_batch {
  std::string name;         // the .NEW being written; "" after a load
  int number = -1;          // its number
  long bytes = 0;           // rnews sizes of its articles
  int articles = 0;
  std::vector<char> buffer; // UUCP_BUFFER bytes once used
  int fill = 0;
  // Articles with bytes not yet on disk, and their sizes.
  int pending = 0;
  long pending_bytes = 0;
  bool in_article = false;  // an article is being added
  int article_start = 0;    // where it began in the buffer
  long article_on_disk = 0; // its bytes written by earlier appends
};

uucp_batch batches[FEED_SLOTS];

std::string batch_path(const std::string& dir, int number, const char* suffix) {
  char name[40];
  std::snprintf(name, sizeof name, "/NEWS%04d.%s", number, suffix);
  return dir + name;
}

bool crlf() { return config_bool(cfg::UUCP_CRLF); }

// Appends the whole buffer to the batch file. After a failed or short write
// the file is cut back to where the oldest article not on disk began, and
// those articles count as rejected. The buffer is empty afterwards.
bool buffer_flush(int feed, uucp_batch& b) {
  if (b.fill == 0) return true;
  feed_record* f = feed_get(feed);
  bool ok = false;
  long before = 0;
  int fd = xopen(b.name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd >= 0) {
    before = long(fd_length(fd));
    ok = true;
    for (int done = 0; done < b.fill;) {
      ssize_t n = write(fd, b.buffer.data() + done, size_t(b.fill - done));
      if (n <= 0) {
        ok = false;
        break;
      }
      done += int(n);
    }
  }
  if (!ok) {
    filemsg("UUCP Write failed %s\n", b.name.c_str());
    long whole = before - b.article_on_disk;
    if (fd >= 0 && ftruncate(fd, whole < 0 ? 0 : whole) != 0)
      filemsg("UUCP Write failed %s\n", b.name.c_str());
    if (f) {
      f->sent -= b.pending;
      f->rejected += b.pending;
    }
    b.articles -= b.pending;
    b.bytes -= b.pending_bytes;
    b.pending = 0;
    b.pending_bytes = 0;
    b.article_on_disk = 0;
    b.in_article = false;
  } else if (b.in_article) {
    // The article being added is partly on disk now.
    b.article_on_disk += b.fill - b.article_start;
    b.article_start = 0;
    b.pending = 1;
  } else {
    b.pending = 0;
    b.pending_bytes = 0;
    b.article_on_disk = 0;
  }
  if (fd >= 0) xclose(fd);
  b.fill = 0;
  return ok;
}

bool buffer_write(int feed, uucp_batch& b, const char* data, long length) {
  if (b.buffer.empty()) b.buffer.resize(UUCP_BUFFER);
  while (length > 0) {
    long n = BUFFER_ROOM - b.fill;
    if (n > length) n = length;
    std::memcpy(b.buffer.data() + b.fill, data, size_t(n));
    b.fill += int(n);
    data += n;
    length -= n;
    if (b.fill > FLUSH_AT && !buffer_flush(feed, b)) return false;
  }
  return true;
}

// Calls fn(line, length) for every line of the article as it goes into a
// batch: the stored line end taken off, one dot less on a line that begins
// "..". A last line without its end counts as a line.
template <typename Fn>
bool each_line(const string_object* item, Fn fn) {
  const char* p = str_data(item);
  const char* end = p + str_len(item);
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    const char* stop = lf ? lf : end;
    long len = long(stop - p);
    if (lf && len > 0 && p[len - 1] == '\r') len--;
    const char* line = p;
    if (len >= 2 && line[0] == '.' && line[1] == '.') {
      line++;
      len--;
    }
    if (!fn(line, len)) return false;
    p = lf ? lf + 1 : end;
  }
  return true;
}

bool held_by_other(int feed, const std::string& path) {
  for (int i = 0; i < FEED_SLOTS; i++)
    if (i != feed && batches[i].name == path) return true;
  return false;
}

// The length of the file's leading whole records.
long whole_records(const std::string& path) {
  FILE* in = xfopen(path.c_str(), "rb");
  if (!in) return 0;
  long whole = 0, at = 0, due = 0;
  bool in_record = false;
  std::string line;
  for (int c = std::getc(in);; c = std::getc(in)) {
    if (c != EOF) {
      line += char(c);
      if (c != '\n') continue;
    }
    if (line.empty()) break;
    at += long(line.size());
    bool ended = line.back() == '\n';
    if (!in_record) {
      if (!ended || line.compare(0, 9, "#! rnews ") != 0) break;
      due = std::atol(line.c_str() + 9);
      in_record = due > 0;
      if (!in_record) whole = at;
    } else {
      if (!ended) break;
      long counted = long(line.size());
      if (counted >= 2 && line[line.size() - 2] == '\r') counted--;
      due -= counted;
      if (due <= 0) {
        in_record = false;
        if (due == 0) whole = at;
        else break;
      }
    }
    line.clear();
    if (c == EOF) break;
  }
  xfclose(in);
  return whole;
}

// The .NEW becomes a .BAG: its own number when that .BAG is free, else
// the next free number.
void bag_batch(int feed, const std::string& dir, const std::string& path, int number) {
  std::string bag = batch_path(dir, number, "BAG");
  for (int tries = 0; tries < 1000; tries++) {
    int r = file_rename_new(path.c_str(), bag.c_str());
    if (r == 1) return;
    if (r < 0) {
      filemsg("UUCP rename failed %s %s\n", path.c_str(), bag.c_str());
      return;
    }
    bag = batch_path(dir, uucp_count(feed), "BAG");
  }
}

// At the first close after a load: .NEW files an earlier run left are cut
// back to their last whole record and finished.
void finish_leftovers(int feed, const std::string& dir) {
  string_array* names = sary_new();
  read_dir_matching(names, dir.c_str(), "NEWS*.NEW");
  for (int i = 0; i < sary_count(names); i++) {
    const char* name = sary_get(names, i);
    std::string path = dir + "/" + name;
    if (held_by_other(feed, path)) continue;
    int number = std::atoi(name + 4);
    long whole = whole_records(path);
    if (whole < file_length(path.c_str())) {
      wmsg("UUCP batch %s cut back to its last whole article at %ld\n", path.c_str(), whole);
      if (truncate(path.c_str(), whole) != 0) filemsg("UUCP Write failed %s\n", path.c_str());
    }
    if (whole == 0) {
      file_delete(path.c_str());
      continue;
    }
    bag_batch(feed, dir, path, number);
  }
  sary_free(names);
}

}  // namespace

long uucp_article_size(string_object* item) {
  long size = 0;
  each_line(item, [&](const char*, long len) {
    size += len + 1;
    return true;
  });
  return size;
}

void uucp_add(int feed, string_object* item) {
  feed_record* f = feed_get(feed);
  if (!f || !item) return;
  uucp_batch& b = batches[feed];
  const long size = uucp_article_size(item);
  if (b.articles >= f->uucp_n || b.bytes > f->uucp_size || b.name.empty())
    uucp_batch_close(feed);
  // In CR LF form every line ends so, the rnews line too.
  char header[40];
  int n = std::snprintf(header, sizeof header, crlf() ? "#! rnews %ld\r\n" : "#! rnews %ld\n", size);
  b.in_article = true;
  b.article_start = b.fill;
  b.article_on_disk = 0;
  b.pending++;
  b.pending_bytes += size;
  b.bytes += size;
  b.articles++;
  f->sent++;
  if (!buffer_write(feed, b, header, n)) return;
  const char* end = crlf() ? "\r\n" : "\n";
  const long end_len = long(std::strlen(end));
  // A failed write has counted the article rejected; the rest is dropped.
  each_line(item, [&](const char* line, long len) {
    return buffer_write(feed, b, line, len) && buffer_write(feed, b, end, end_len);
  });
  b.in_article = false;
  b.article_on_disk = 0;
}

void uucp_batch_close(int feed) {
  feed_record* f = feed_get(feed);
  if (!f) return;
  uucp_batch& b = batches[feed];
  buffer_flush(feed, b);
  const std::string& dir = f->uucp_dir;
  if (b.name.empty())
    finish_leftovers(feed, dir);
  else if (file_exists(b.name.c_str()))
    bag_batch(feed, dir, b.name, b.number);
  b.number = uucp_count(feed);
  b.name = batch_path(dir, b.number, "NEW");
  b.bytes = 0;
  b.articles = 0;
  b.pending = 0;
  b.pending_bytes = 0;
}

int uucp_count(int feed) {
  feed_record* f = feed_get(feed);
  if (!f) return 0;
  const std::string& dir = f->uucp_dir;
  const std::string path = dir + "/count.dat";
  int lock = lib_lock_dir(dir.c_str());
  int n = 0;
  if (FILE* in = xfopen(path.c_str(), "r")) {
    char line[200] = "";
    if (std::fgets(line, sizeof line, in)) n = std::atoi(line);
    xfclose(in);
  }
  if (n < 0) n = 0;
  while (file_exists(batch_path(dir, n, "NEW").c_str()) ||
         file_exists(batch_path(dir, n, "BAG").c_str()))
    n++;
  char text[40];
  std::snprintf(text, sizeof text, "%d\n", n + 1);
  if (!file_replace(path.c_str(), text)) filemsg("Cannot write to uucp count file %s\n", path.c_str());
  lib_unlock_dir(lock);
  return n;
}

long uucp_batch_bytes(int feed) {
  return feed >= 0 && feed < FEED_SLOTS ? batches[feed].bytes + batches[feed].fill : 0;
}

void uucp_load() {
  for (uucp_batch& b : batches) {
    b.name.clear();
    b.number = -1;
    b.bytes = 0;
    b.articles = 0;
    b.fill = 0;
    b.pending = 0;
    b.pending_bytes = 0;
    b.in_article = false;
    b.article_on_disk = 0;
  }
}
