// The web reader's CGI input: query string, POST body, uploads and cookies.
#include "web/cgi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/lib_text.h"
#include "web/ini.h"
#include "web/profile.h"
#include "web/text.h"

namespace {

struct cgi_pair {
  std::string name;
  std::string value;
};

struct cgi_state {
  std::vector<cgi_pair> query_table;
  std::vector<cgi_pair> form_table;
  bool attach_made = false;  // attach_fname_mask chose its path
  std::string attach_path;
  std::string upload_name;
  std::string upload_type;
};
// Built on first use: no constructor runs before main.
cgi_state& cs() {
  static cgi_state* s = new cgi_state;
  return *s;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lib_tolower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}


// Decodes one raw pair and appends it while the table has room.
void add_pair(std::vector<cgi_pair>& table, std::string raw) {
  if (table.size() >= CGI_PAIRS_MAX) return;
  std::replace(raw.begin(), raw.end(), '+', ' ');
  cgi_unescape(raw);
  size_t eq = raw.find('=');
  cgi_pair pair;
  pair.name = raw.substr(0, std::min<size_t>(eq, CGI_NAME_MAX));
  if (eq != std::string::npos) pair.value = raw.substr(eq + 1);
  table.push_back(std::move(pair));
}

const char* table_var(const std::vector<cgi_pair>& table, const char* name) {
  for (const cgi_pair& p : table)
    if (p.name == name) return p.value.c_str();
  return "";
}

// True when the parameter is present; its value into value.
bool mime_param(std::string_view header, std::string_view name, std::string* value) {
  std::string low = text_lower(header);
  std::string key = text_lower(name) + "=";
  for (size_t at = low.find(key); at != std::string::npos; at = low.find(key, at + 1)) {
    // "name=" inside "filename=" is not the name parameter.
    if (at > 0 && !std::strchr("; \t", low[at - 1])) continue;
    std::string_view rest = header.substr(at + key.size());
    if (!rest.empty() && rest[0] == '"') {
      rest.remove_prefix(1);
      *value = std::string(rest.substr(0, rest.find('"')));
    } else {
      *value = std::string(rest.substr(0, rest.find_first_of(" ;,\r\n")));
    }
    return true;
  }
  return false;
}

// The body on standard input, never more than CONTENT_LENGTH bytes.
struct body_input {
  long left;  // bytes of the body not yet taken from the descriptor
  char buf[4096];
  size_t pos = 0;
  size_t len = 0;

  explicit body_input(long length) : left(length) {}

  bool fill() {
    if (left <= 0) return false;
    ssize_t n;
    do {
      n = read(0, buf, static_cast<size_t>(std::min<long>(sizeof buf, left)));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      left = 0;
      return false;
    }
    left -= n;
    pos = 0;
    len = static_cast<size_t>(n);
    return true;
  }
  // The next byte, -1 at the end.
  int get() {
    if (pos == len && !fill()) return -1;
    return static_cast<unsigned char>(buf[pos++]);
  }
  // Up to max bytes, ending after a line feed; false when nothing was left.
  bool line(std::string* out, size_t max) {
    out->clear();
    int c;
    while (out->size() < max && (c = get()) >= 0) {
      out->push_back(static_cast<char>(c));
      if (c == '\n') break;
    }
    return !out->empty();
  }
  long remaining() const { return left + static_cast<long>(len - pos); }
};

void read_urlencoded(long length) {
  if (length > CGI_FORM_MAX) {
    emsg("Form data too long (%ld bytes, at most %ld)\n", length, CGI_FORM_MAX);
    return;
  }
  body_input in(length);
  std::string raw;
  int c;
  while ((c = in.get()) >= 0) {
    if (c == '&') {
      add_pair(cs().form_table, raw);
      raw.clear();
    } else {
      raw.push_back(static_cast<char>(c));
    }
  }
  add_pair(cs().form_table, raw);
}

// One multipart body being read.
struct multipart {
  std::string delimiter;
  enum class at { data, headers, done } state = at::data;
  bool in_disposition = false;
  std::string field;        // name of the current part's field
  std::string text;         // collected text of a text part
  bool file_part = false;   // the current part is an upload
  FILE* file = nullptr;     // null: no file, or its data is refused
  long written = 0;
  std::string held;         // line end held back from the file
  long texts = 0;           // bytes of all text fields so far

  void start_upload() {
    file_part = true;
    if (file) return;
    const char* path = attach_fname_mask();
    int fd = path[0] ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
    file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
      int e = errno;
      if (fd >= 0) close(fd);
      emsg("Cannot create (%s) (%s)\n", path, std::strerror(e));
      return;
    }
    written = 0;
    held.clear();
    imsg("Writing to %s %p\n", path, static_cast<void*>(file));
  }

  void close_upload(bool keep_held) {
    if (!file) return;
    if (keep_held) std::fwrite(held.data(), 1, held.size(), file);
    std::fclose(file);
    file = nullptr;
    held.clear();
  }

  // The line end of each line waits for the next data line: the one before
  // the delimiter belongs to the delimiter.
  void file_data(const std::string& chunk) {
    if (!file) return;
    std::string stream = held + chunk;
    size_t hold = 0;
    if (stream.ends_with("\r\n"))
      hold = 2;
    else if (stream.ends_with("\n") || stream.ends_with("\r"))
      hold = 1;
    size_t n = stream.size() - hold;
    held = stream.substr(n);
    if (written + static_cast<long>(n) > CGI_UPLOAD_MAX) {
      drop_upload();
      // The name is the browser's: shown as text.
      emsg("Upload too large (%s), more than %ld bytes\n", html_escape(cs().upload_name).c_str(),
           CGI_UPLOAD_MAX);
      return;
    }
    if (std::fwrite(stream.data(), 1, n, file) != n) {
      int e = errno;
      drop_upload();
      emsg("Cannot create (%s) (%s)\n", attach_fname_mask(), std::strerror(e));
      return;
    }
    written += static_cast<long>(n);
  }

  // A stored part of an upload would pass for the whole file: none is kept,
  // and the rest of the part's data is dropped.
  void drop_upload() {
    std::fclose(file);
    file = nullptr;
    held.clear();
    if (truncate(attach_fname_mask(), 0) != 0) std::remove(attach_fname_mask());
  }

  void end_part() {
    if (file_part) {
      close_upload(false);
      if (!field.empty()) cs().form_table.push_back({field, attach_fname_mask()});
    } else {
      cgi_addvar(field.c_str(), text);
    }
    file_part = false;
    field.clear();
    text.clear();
  }

  void header(const std::string& line) {
    if (line == "\r\n" || line == "\n") {
      state = at::data;
      return;
    }
    bool continued = line[0] == ' ' || line[0] == '\t';
    if (!continued) {
      std::string low = text_lower(line);
      in_disposition = low.starts_with("content-disposition:");
      if (low.starts_with("content-type: ")) {
        std::string_view type(line);
        type.remove_prefix(14);
        type = type.substr(0, type.find_first_of(";\r\n"));
        cs().upload_type = std::string(type.substr(0, WEB_TEXT_MAX));
      }
    }
    if (!in_disposition) return;
    std::string value;
    if (mime_param(line, "name", &value)) field = value.substr(0, CGI_NAME_MAX);
    if (mime_param(line, "filename", &value)) {
      cs().upload_name = value.substr(0, WEB_TEXT_MAX);
      start_upload();
    }
  }

  void line(const std::string& chunk, bool line_start) {
    if (line_start && chunk.starts_with(delimiter)) {
      end_part();
      imsg("Found Boundary %s", chunk.c_str());
      std::string_view after(chunk);
      after.remove_prefix(delimiter.size());
      state = after.starts_with("--") ? at::done : at::headers;
      in_disposition = false;
      return;
    }
    if (state == at::headers) {
      imsg("Mime Headers %s", chunk.c_str());
      header(chunk);
    } else if (file_part) {
      file_data(chunk);
    } else if (!field.empty() && text.size() <= CGI_TEXT_MAX && texts + long(chunk.size()) <= CGI_TEXTS_MAX) {
      text += chunk;
      texts += long(chunk.size());
    }
  }
};

void cgi_read_multipart(const char* content_type, long length) {
  std::string boundary;
  if (mime_param(content_type, "boundary", &boundary) && !boundary.empty()) {
    imsg("Got boundary (%s) \n", boundary.c_str());
  } else {
    imsg("Can't find boundary in mime contents %s", content_type);
    boundary = "none";
  }
  multipart mp;
  mp.delimiter = "--" + boundary;
  body_input in(length);
  std::string chunk;
  bool line_start = true;
  while (mp.state != multipart::at::done && in.line(&chunk, CGI_LINE_MAX)) {
    mp.line(chunk, line_start);
    line_start = chunk.back() == '\n';
  }
  mp.close_upload(true);
  imsg("cl = %ld\n", in.remaining());
}

}  // namespace

const char* cgi_getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void cgi_parse_query() {
  cs().query_table.clear();
  std::string_view query(cgi_getenv("QUERY_STRING"));
  query = query.substr(0, CGI_QUERY_MAX);
  if (query.empty()) return;
  for (;;) {
    size_t amp = query.find('&');
    add_pair(cs().query_table, std::string(query.substr(0, std::min<size_t>(amp, CGI_PAIR_MAX))));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
}

const char* cgi_query_var(const char* name) { return table_var(cs().query_table, name); }

void cgi_read_post() {
  cs().form_table.clear();
  long length = std::atol(cgi_getenv("CONTENT_LENGTH"));
  const char* type = cgi_getenv("CONTENT_TYPE");
  imsg("Form content (%s)\n", type);
  if (length <= 0) return;
  if (length > CGI_REQUEST_MAX) {
    emsg("Request too large (%ld bytes, at most %ld)\n", length, CGI_REQUEST_MAX);
    return;
  }
  if (text_lower(type).find("multipart/form-data") != std::string::npos)
    cgi_read_multipart(type, length);
  else
    read_urlencoded(length);
}

const char* cgi_form_var(const char* name) { return table_var(cs().form_table, name); }

void cgi_addvar(const char* name, const std::string& value) {
  if (!name[0]) return;
  std::string_view v(value);
  if (v.ends_with("\r\n"))
    v.remove_suffix(2);
  else if (v.ends_with("\n"))
    v.remove_suffix(1);
  // Without the value: a form may carry a password.
  imsg("cgi_addvar(%.40s) = len %d\n", name, static_cast<int>(v.size()));
  if (cs().form_table.size() < CGI_PAIRS_MAX) cs().form_table.push_back({name, std::string(v)});
}

std::string cookie_get(const char* name) {
  std::string_view cookies(cgi_getenv("HTTP_COOKIE"));
  cookies = cookies.substr(0, CGI_COOKIE_MAX);
  while (!cookies.empty()) {
    size_t semi = cookies.find(';');
    std::string_view piece = cookies.substr(0, semi);
    cookies.remove_prefix(semi == std::string_view::npos ? cookies.size() : semi + 1);
    piece.remove_prefix(std::min(piece.find_first_not_of(' '), piece.size()));
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    // Names only: cookie values may be secrets.
    std::string piece_name(piece.substr(0, eq));
    imsg("Searching cookie (%s) (%s) \n", name, piece_name.c_str());
    if (piece_name == name) return std::string(piece.substr(eq + 1));
  }
  return "";
}

void cgi_unescape(std::string& text) {
  size_t out = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
      int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
    }
    text[out++] = c;
  }
  text.resize(out);
}

std::string mime_param_value(const char* header, const char* name) {
  std::string value;
  mime_param(header, name, &value);
  return value;
}

std::string temp_file_name(const char* pattern) {
  std::string_view p(pattern);
  if (!p.ends_with("XXXXXX")) return "";
  p.remove_suffix(6);
  unsigned pid = static_cast<unsigned>(getpid()) & 0xffffffu;
  for (char letter = 'A'; letter <= 'Z'; letter++) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%c%06x", letter, pid);
    std::string path = std::string(p) + tail;
    // Made here and now, so no other process can have put a file or a link
    // in its place.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    if (errno != EEXIST) return "";
  }
  return "";
}

const char* attach_fname_mask() {
  cgi_state& s = cs();
  if (!s.attach_made) {
    s.attach_made = true;
    const char* mask = profile_dir_path("atXXXXXX");
    imsg("attach_fname_mask(%s)\n", mask);
    // Without a profile directory there is no place of ours to write to.
    if (ini_value(ini::workarea)[0] || ini_value(ini::templates)[0])
      s.attach_path = temp_file_name(mask);
    imsg("attach_fname_result(%s)\n", s.attach_path.c_str());
  }
  return s.attach_path.c_str();
}

bool attach_fname_made() { return cs().attach_made && !cs().attach_path.empty(); }

const char* upload_file_name() { return cs().upload_name.c_str(); }
const char* upload_content_type() { return cs().upload_type.c_str(); }

void cgi_reset() {
  cgi_state& s = cs();
  s.query_table.clear();
  s.form_table.clear();
  s.attach_made = false;
  s.attach_path.clear();
  s.upload_name.clear();
  s.upload_type.clear();
}
