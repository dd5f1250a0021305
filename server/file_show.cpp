#include "server/file_show.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/config.h"
#include "lib/lib_file.h"
#include "lib/lib_text.h"
#include "lib/log.h"
#include "server/ncmd_text.h"

namespace {

constexpr int LINES_MAX = 2000;
constexpr int PIECE = 590;
constexpr int NAME_MAX = 99;
constexpr long TAIL_DEFAULT = 2000;
constexpr long TAIL_BYTES_PER_LINE = 60;
constexpr int TAIL_EXTRA_LINES = 100;

void cannot_read(int ch, const char* path) {
  filemsg("Could not read %s\n", path);
  ncmd_text_printf(ch, "Could not read %s\r\n", path);
}

// Sends up to max lines of f, each read in pieces of at most PIECE bytes,
// then ".".
void send_lines(int ch, FILE* f, int max) {
  char line[PIECE + 2];
  for (int n = 0; n < max && std::fgets(line, PIECE + 1, f); n++) {
    line[std::strcspn(line, "\n")] = 0;
    ncmd_text_put(ch, std::strcmp(line, ".") == 0 ? ".." : line);
    ncmd_text_put(ch, "\r\n");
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
  if (name.size() > NAME_MAX) name.resize(NAME_MAX);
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
    ncmd_text_printf(ch, "Could not read %s\r\n", path.c_str());
    return;
  }
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) {
    cannot_read(ch, path.c_str());
    return;
  }
  send_lines(ch, f, LINES_MAX);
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
