// vorn -uucp: rnews batches of the site's queue.
#include "companions/vorn/vorn_uucp.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "companions/vorn/vorn.h"
#include "lib/lib_file.h"
#include "lib/log.h"
#include "lib/rnews.h"
#include "lib/str.h"

namespace {

// The open batch.
struct uucp_batch {
  int fd = -1;          // the .NEW, -1 when none is open
  int number = 0;
  std::string path;     // DIR/NEWS%04d.NEW
  long bytes = 0;       // rnews sizes of its articles
  long on_disk = 0;     // file length written so far
  std::string waiting;  // records not yet written
};
uucp_batch batch;

const std::string& dir() { return vorn_run().opt.uucp; }
const char* line_end() { return vorn_run().opt.crlf ? "\r\n" : "\n"; }

void open_batch() {
  // O_EXCL: a number another writer took meanwhile is passed over.
  for (int tries = 0; tries < 100 && batch.fd < 0; tries++) {
    batch.number = vorn_uucp_number();
    batch.path = rnews_batch_path(dir(), batch.number, "NEW");
    batch.fd = xopen(batch.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (batch.fd < 0 && errno != EEXIST) break;
  }
  if (batch.fd < 0) {
    vorn_fault("cannot open %s: %s", batch.path.c_str(), std::strerror(errno));
    filemsg("Can't open %s \n", batch.path.c_str());
    vorn_exit(1);
  }
  batch.bytes = batch.on_disk = 0;
  batch.waiting.clear();
  // A killed run finds the new batch named, so it can cut it back.
  vorn_checkpoint();
}

void write_waiting() {
  if (batch.fd < 0 || batch.waiting.empty()) return;
  size_t done = 0;
  while (done < batch.waiting.size()) {
    ssize_t n = write(batch.fd, batch.waiting.data() + done, batch.waiting.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      vorn_fault("cannot write %s: %s", batch.path.c_str(), n < 0 ? std::strerror(errno) : "nothing written");
      filemsg("UUCP Write failed %s\n", batch.path.c_str());
      // No part of an article stays; the restart point has not passed them.
      if (ftruncate(batch.fd, batch.on_disk) != 0) filemsg("UUCP Write failed %s\n", batch.path.c_str());
      vorn_exit(1);
    }
    done += size_t(n);
  }
  batch.on_disk += long(done);
  batch.waiting.clear();
}

}  // namespace

int vorn_uucp_number() { return rnews_count(dir()); }

void vorn_uucp_start() {
  const vorn_state& v = vorn_run();
  if (FILE* f = std::fopen(v.upto_path.c_str(), "r")) {
    char line[VORN_RECORD];
    char name[64] = "";
    long length = -1;
    if (std::fgets(line, sizeof line, f) && std::fgets(line, sizeof line, f) &&
        std::sscanf(line, "%63s %ld", name, &length) == 2 && std::strncmp(name, "NEWS", 4) == 0 &&
        !std::strchr(name, '/') && length >= 0) {
      std::string path = dir() + "/" + name;
      if (file_exists(path.c_str()) && file_length(path.c_str()) > length) {
        wmsg("UUCP batch %s cut back to its restart point at %ld\n", path.c_str(), length);
        if (truncate(path.c_str(), length) != 0) filemsg("UUCP Write failed %s\n", path.c_str());
      }
    }
    std::fclose(f);
  }
  rnews_finish_leftovers(dir(), nullptr);
}

void vorn_uucp_article(const string_object* article) {
  const char* end = line_end();
  const size_t end_len = std::strlen(end);
  std::string text;
  text.reserve(size_t(str_len(article)));
  long size = 0;
  rnews_each_line(str_data(article), str_len(article), [&](const char* line, long len) {
    text.append(line, size_t(len));
    text.append(end, end_len);
    size += len + 1;
    return true;
  });
  vorn_uucp_write(text, size);
}

void vorn_uucp_write(std::string_view text, long size) {
  if (batch.fd >= 0 && batch.bytes > VORN_UUCP_BATCH) vorn_uucp_close();
  if (batch.fd < 0) open_batch();
  char head[40];
  std::snprintf(head, sizeof head, "#! rnews %ld%s", size, line_end());
  batch.waiting += head;
  batch.waiting += text;
  batch.bytes += size;
  if (long(batch.waiting.size()) >= VORN_UUCP_BUFFER) write_waiting();
}

void vorn_uucp_flush() {
  if (batch.fd < 0) return;
  write_waiting();
  // The restart point that follows must not pass articles a power cut loses.
  if (fdatasync(batch.fd) != 0) filemsg("UUCP sync failed %s\n", batch.path.c_str());
}

std::string vorn_uucp_mark() {
  if (batch.fd < 0) return "";
  char mark[64];
  std::snprintf(mark, sizeof mark, "NEWS%04d.NEW %ld", batch.number, batch.on_disk);
  return mark;
}

void vorn_uucp_close() {
  if (batch.fd < 0) return;
  vorn_uucp_flush();
  vorn_checkpoint();
  xclose(batch.fd);
  batch.fd = -1;
  rnews_bag(dir(), batch.path, batch.number);
  batch.bytes = batch.on_disk = 0;
}
