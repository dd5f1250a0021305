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
#include "lib/log.h"
#include "lib/rnews.h"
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
  int fd = -1;              // the .NEW, open from its first append to the close
  long file_length = 0;     // its length
};

uucp_batch batches[FEED_SLOTS];
bool uncommitted = false;  // articles in a buffer since the last uucp_commit

bool crlf() { return config_bool(cfg::UUCP_CRLF); }

void batch_file_close(uucp_batch& b) {
  if (b.fd >= 0) xclose(b.fd);
  b.fd = -1;
}

// Appends the whole buffer to the batch file. After a failed or short write
// the file is cut back to where the oldest article not on disk began, and
// those articles count as rejected. The buffer is empty afterwards.
bool buffer_flush(int feed, uucp_batch& b) {
  if (b.fill == 0) return true;
  feed_record* f = feed_get(feed);
  bool ok = false;
  if (b.fd < 0) {
    b.fd = xopen(b.name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (b.fd >= 0) b.file_length = long(fd_length(b.fd));
  }
  const int fd = b.fd;
  const long before = b.file_length;
  if (fd >= 0) {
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
    if (whole < 0) whole = 0;
    if (fd >= 0 && ftruncate(fd, whole) != 0) filemsg("UUCP Write failed %s\n", b.name.c_str());
    b.file_length = whole;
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
    b.file_length += b.fill;
    // The article being added is partly on disk now.
    b.article_on_disk += b.fill - b.article_start;
    b.article_start = 0;
    b.pending = 1;
  } else {
    b.file_length += b.fill;
    b.pending = 0;
    b.pending_bytes = 0;
    b.article_on_disk = 0;
  }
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

bool held_by_other(int feed, const std::string& path) {
  for (int i = 0; i < FEED_SLOTS; i++)
    if (i != feed && batches[i].name == path) return true;
  return false;
}

}  // namespace

long uucp_article_size(string_object* item) {
  return rnews_article_size(str_data(item), long(str_len(item)));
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
  rnews_each_line(str_data(item), long(str_len(item)), [&](const char* line, long len) {
    return buffer_write(feed, b, line, len) && buffer_write(feed, b, end, end_len);
  });
  b.in_article = false;
  b.article_on_disk = 0;
  uncommitted = true;
}

void uucp_commit() {
  if (!uncommitted) return;
  uncommitted = false;
  for (int i = 0; i < feed_count() && i < FEED_SLOTS; i++)
    if (batches[i].fill > 0) buffer_flush(i, batches[i]);
}

void uucp_batch_close(int feed) {
  feed_record* f = feed_get(feed);
  if (!f) return;
  uucp_batch& b = batches[feed];
  buffer_flush(feed, b);
  batch_file_close(b);
  const std::string& dir = f->uucp_dir;
  if (b.name.empty())
    rnews_finish_leftovers(dir, [feed](const std::string& path) { return held_by_other(feed, path); });
  else if (file_exists(b.name.c_str()))
    rnews_bag(dir, b.name, b.number);
  b.number = uucp_count(feed);
  b.name = rnews_batch_path(dir, b.number, "NEW");
  b.bytes = 0;
  b.articles = 0;
  b.pending = 0;
  b.pending_bytes = 0;
}

int uucp_count(int feed) {
  feed_record* f = feed_get(feed);
  if (!f) return 0;
  return rnews_count(f->uucp_dir);
}

void uucp_sync() {
  for (int i = 0; i < feed_count() && i < FEED_SLOTS; i++) {
    const feed_record* f = feed_get(i);
    if (!f || !f->uucp) continue;
    if (uucp_batch_bytes(i) > 0) {
      uucp_batch_close(i);
    } else if (batches[i].name.empty()) {
      // No batch yet in this run: what a killed run left goes out now, not
      // only at this feed's next article.
      rnews_finish_leftovers(f->uucp_dir,
                             [i](const std::string& path) { return held_by_other(i, path); });
    }
  }
}

long uucp_batch_bytes(int feed) {
  return feed >= 0 && feed < FEED_SLOTS ? batches[feed].bytes + batches[feed].fill : 0;
}

void uucp_load() {
  for (uucp_batch& b : batches) {
    batch_file_close(b);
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
