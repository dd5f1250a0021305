// Reading a file by lines of any length without holding a whole line that
// is longer than the caller wants: the bytes past a cap are counted but not
// kept. A NUL byte is an ordinary byte. Header-only.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// One open file; closed by close() or when the reader goes.
struct line_reader {
  static constexpr size_t buffer_size = 1 << 18;
  std::FILE* f = nullptr;
  std::vector<char> buffer;
  size_t at = 0;
  size_t end = 0;
  bool ended = true;  // the last line read had its LF (false: the file ended inside it)

  line_reader() = default;
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;
  line_reader& operator=(line_reader&& other) noexcept {
    close();
    f = other.f;
    other.f = nullptr;
    buffer = std::move(other.buffer);
    at = other.at;
    end = other.end;
    ended = other.ended;
    return *this;
  }
  ~line_reader() { close(); }

  bool open(const char* path) {
    close();
    f = std::fopen(path, "rb");
    if (!f) return false;
    buffer.resize(buffer_size);
    at = end = 0;
    ended = true;
    return true;
  }
  void close() {
    if (f) std::fclose(f);
    f = nullptr;
  }
  bool is_open() const { return f != nullptr; }

  // 1 a line (its LF and a CR before it taken off), 0 end of file, -1 a
  // read error. length is the line's length as written (CR excluded); the
  // line's bytes in the file are length, 1 for a CR before the LF (crlf)
  // and 1 for the LF unless the file ended inside the line (ended false).
  int next(std::string& line, long cap, long* length, bool* crlf) {
    line.clear();
    long total = 0;
    bool got = false;
    ended = false;
    char last = 0;
    while (!ended) {
      if (at == end) {
        size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
        if (n == 0) {
          if (std::ferror(f)) return -1;
          break;
        }
        at = 0;
        end = n;
      }
      got = true;
      const char* start = buffer.data() + at;
      const char* lf = static_cast<const char*>(std::memchr(start, '\n', end - at));
      size_t n = lf ? size_t(lf - start) : end - at;
      if (long(line.size()) < cap) line.append(start, std::min(n, size_t(cap - long(line.size()))));
      if (n > 0) last = start[n - 1];
      total += long(n);
      at += n;
      if (lf) {
        at++;
        ended = true;
      }
    }
    if (!got) return 0;
    *crlf = ended && total > 0 && last == '\r';
    if (*crlf) {
      if (long(line.size()) == total) line.pop_back();
      total--;
    }
    *length = total;
    return 1;
  }
};

