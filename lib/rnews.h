// rnews batches in a directory, as the server's uucp feeds and vorn -uucp
// write them (one format, one numbering; both programs link this unit).
//
// Files in DIR:
//   NEWS%04d.NEW  a batch being written (at least four digits)
//   NEWS%04d.BAG  a finished batch, for the transport to take
//   count.dat     "%d\n": the number of the next batch
// A batch is a run of records: the line "#! rnews N" and its line end, then
// the article's lines, each with the line end (LF, or CR LF); N counts one
// byte per line end either way. The article is written as it is, not in
// its stored dot-stuffed form: a line that begins ".." loses one dot.
//
// Numbering: count.dat is rewritten by temp file and rename under an flock
// of DIR; a number whose .NEW or .BAG exists is skipped, and a .NEW never
// replaces an existing .BAG (it takes a free number instead), so numbers
// never repeat over a batch the transport has not taken.
#pragma once

#include <cstring>
#include <functional>
#include <string>

// "DIR/NEWS%04d.SUFFIX".
std::string rnews_batch_path(const std::string& dir, int number, const char* suffix);

// Calls fn(line, length) for every line of the stored article as it goes
// into a batch: the line end (LF, or CR LF) taken off, one dot less on a
// line that begins "..". A last line without its end counts as a line.
// Stops, returning false, when fn does.
template <typename Fn>
bool rnews_each_line(const char* data, long size, Fn fn) {
  const char* p = data;
  const char* end = p + size;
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

// The rnews size of a stored article: its batch lines plus one per line end.
long rnews_article_size(const char* data, long size);

// Reads count.dat and advances it: the next free batch number (0 for a
// missing file). A count.dat that cannot be written is logged; the number
// is still used.
int rnews_count(const std::string& dir);

// The length of the file's leading whole records.
long rnews_whole_records(const std::string& path);

// The .NEW at path becomes a .BAG: its own number when that .BAG is free,
// else the next free number. Failures are logged.
void rnews_bag(const std::string& dir, const std::string& path, int number);

// .NEW files an earlier run left in DIR are cut back to their last whole
// record and become .BAGs (an empty one is deleted); those for which held
// says true are being written by this process and left alone.
void rnews_finish_leftovers(const std::string& dir,
                            const std::function<bool(const std::string&)>& held);
