#include "server/file_show.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "nntp/ncmd_text.h"
#include "server/access.h"
#include "server/users.h"

namespace {

constexpr int LINES_MAX = 2000;
constexpr int PIECE = 590;
constexpr int SHOWN_FILE_NAME_MAX = 99;  // a file named to the viewer is cut to this
constexpr long TAIL_DEFAULT = 2000;
constexpr long TAIL_BYTES_PER_LINE = 60;
constexpr int TAIL_EXTRA_LINES = 100;

// A refusal of the manager's word: the code tells kestrick it failed.
void cannot_read(int ch, const char* path) {
  filemsg("Could not read %s\n", path);
  ncmd_text_printf(ch, "500 Could not read %s\r\n", path);
}

// ---- Passwords are shown as XXXXX ------------------------------------------------

const char* const MASK = "XXXXX";

// The web reader's ini file has the same form of key and value.
constexpr const char* WEB_PASSWORD_KEY = "kestrick_pass";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The word of the value from which a line's setting is secret; -1 for a
// line that is no secret setting. Commented-out settings count too.
int secret_word(const char* key, size_t length) {
  char name[64];
  if (length == 0 || length >= sizeof name) return -1;
  std::memcpy(name, key, length);
  name[length] = 0;
  if (lib_strcasecmp(name, WEB_PASSWORD_KEY) == 0) return 0;
  int i = config_key(name);
  if (i < 0) return -1;
  // The key table says which values are secret; an upstream server's value
  // is host, groups, user and password.
  const cfg_entry& e = config_entry(static_cast<cfg>(i));
  if (e.flags & CFG_SECRET) return 0;
  return e.kind == cfg_kind::upstream ? 3 : -1;
}

// A "KEY value" line (torva.conf, a copy of it, the web reader's ini):
// the value of a password setting from its secret word on.
void mask_setting(std::string& line) {
  size_t key = line.find_first_not_of(" \t#");
  if (key == std::string::npos) return;
  size_t key_end = line.find_first_of(" \t", key);
  if (key_end == std::string::npos) return;
  int word = secret_word(line.c_str() + key, key_end - key);
  if (word < 0) return;
  size_t at = key_end;
  for (int w = 0;; w++) {
    while (at < line.size() && is_blank(line[at])) at++;
    if (at >= line.size()) return;
    if (w == word) break;
    while (at < line.size() && !is_blank(line[at])) at++;
  }
  line.replace(at, std::string::npos, MASK);
}

void mask_field(std::string& line, int field) {
  std::vector<char> out(line.size() + 8);
  line = lib_mask_field(line.c_str(), ':', field, out.data(), out.size());
}

// kestrick.pass is the manager password and nothing else, manager.key the key.
void mask_whole(std::string& line) {
  if (line.find_first_not_of(" \t\r") != std::string::npos) line = MASK;
}
void mask_access_rule(std::string& line) { mask_field(line, ACCESS_PASSWORD_FIELD); }
void mask_user(std::string& line) { mask_field(line, USERS_PASSWORD_FIELD); }

// getmail.conf: "get" then keyword "=" value pairs, a quoted value one
// word; every value of the keyword pass.
void mask_getmail(std::string& line) {
  std::vector<char> text(line.c_str(), line.c_str() + line.size() + 1);
  char* copy = text.data();
  char* w[110];
  int n = lib_split_args(copy, w, 105);
  std::string out;
  size_t from = 0;
  for (int i = 1; i + 2 < n; i++) {
    if (std::strcmp(w[i], "pass") != 0) continue;
    const char* value = w[i + 2];
    size_t start = size_t(value - copy);
    if (value < copy || start >= line.size()) {
      // The value is the "=" word itself: hide the rest of the line.
      start = size_t(w[i + 1] - copy);
      if (w[i + 1] < copy || start >= line.size()) start = line.size();
      out += line.substr(from, start - from) + MASK;
      from = line.size();
      break;
    }
    size_t end = start + std::strlen(value);
    if (start > 0 && line[start - 1] == '"') {
      // Quoted: the copy lost the escapes, so find the closing quote.
      start--;
      end = start + 1;
      while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
      end = end < line.size() ? end + 1 : line.size();
    }
    out += line.substr(from, start - from) + MASK;
    from = end;
    i += 2;
  }
  if (from == 0) return;
  line = out + (from < line.size() ? line.substr(from) : std::string());
}

// Files whose lines hold passwords in a form of their own; a name that
// begins with one of these (a backup copy) is masked the same way.
struct masked_file {
  const char* name;
  void (*mask)(std::string& line);
};
constexpr masked_file masked_files[] = {
    {"kestrick.pass", mask_whole},
    {"manager.key", mask_whole},
    {"access.conf", mask_access_rule},
    {"users.dat", mask_user},
    {"getmail.conf", mask_getmail},
};

void (*mask_of(const std::string& name))(std::string&) {
  for (const masked_file& m : masked_files)
    if (name.compare(0, std::strlen(m.name), m.name) == 0) return m.mask;
  return nullptr;
}

// Sends up to max lines of f, then ".". A line is masked whole (its
// password settings, and with mask its file's own password fields), then
// sent in pieces of at most PIECE bytes, each a line of the answer; no more
// of a line is read than the lines left can show.
void send_lines(int ch, FILE* f, int max, void (*mask)(std::string&) = nullptr) {
  char buf[4096];
  int n = 0;
  while (n < max) {
    std::string line;
    bool got = false;
    bool ended = false;
    while (!ended && line.size() < size_t(max - n) * PIECE && std::fgets(buf, sizeof buf, f)) {
      got = true;
      size_t length = std::strlen(buf);
      if (length > 0 && buf[length - 1] == '\n') {
        buf[--length] = 0;
        ended = true;
      }
      line.append(buf, length);
    }
    if (!got) break;
    mask_setting(line);
    if (mask) mask(line);
    size_t at = 0;
    do {
      std::string piece = line.substr(at, PIECE);
      ncmd_text_put(ch, piece == "." ? ".." : piece.c_str());
      ncmd_text_put(ch, "\r\n");
      at += PIECE;
      n++;
    } while (at < line.size() && n < max);
  }
  ncmd_text_put(ch, ".\r\n");
}

}  // namespace

void file_show(int ch, const char* area_name) {
  std::string area = "config";
  std::string name = area_name ? area_name : "";
  size_t colon = name.find(':');
  if (colon != std::string::npos) {
    area = name.substr(0, colon);
    name = name.substr(colon + 1);
  }
  if (name.size() > SHOWN_FILE_NAME_MAX) name.resize(SHOWN_FILE_NAME_MAX);
  for (char& c : area) c = char(lib_tolower(static_cast<unsigned char>(c)));
  std::string path;
  if (name == "torva.conf")
    path = config_file_name();
  else if (area == "config")
    path = config_path(name.c_str());
  else if (area == "workarea")
    path = work_path(name.c_str());
  else if (area == "log")
    path = log_path(name.c_str());
  else
    path = "none";
  if (name.empty() || name[0] == '.' || !lib_plain_name(name.c_str())) {
    emsg("showfile: {%s} refused, it leaves its directory\n", name.c_str());
    ncmd_text_printf(ch, "500 Could not read %s\r\n", path.c_str());
    return;
  }
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    cannot_read(ch, path.c_str());
    return;
  }
  send_lines(ch, f, LINES_MAX, mask_of(name));
  std::fclose(f);
}

void log_tail_show(int ch, const char* count) {
  int n = lib_atoi(count ? count : "");
  if (n < 0) n = 0;
  long span = n == 0 ? TAIL_DEFAULT : TAIL_BYTES_PER_LINE * n;
  emsg_flush();
  std::string path = log_path("torva.log");
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    cannot_read(ch, path.c_str());
    return;
  }
  if (std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) > span) {
    std::fseek(f, -span, SEEK_END);
    int c;
    while ((c = std::fgetc(f)) != EOF && c != '\n') {
    }
  } else {
    std::rewind(f);
  }
  int max = n + TAIL_EXTRA_LINES;
  send_lines(ch, f, max < LINES_MAX ? max : LINES_MAX);
  std::fclose(f);
}
