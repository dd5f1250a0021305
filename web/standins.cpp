// Stand-ins for the web reader units that are not built yet.
#include <cstdio>
#include <string>

#include "web/ini.h"
#include "web/profile.h"
#include "web/web_main.h"

namespace {
bool header_sent = false;
}

// stand-in: request handling; answers as the request road would.
const char* page_content_type() {
  static char type[WEB_TEXT_MAX + 1];
  std::snprintf(type, sizeof type, "%s", ini_value(ini::content_type));
  return type[0] ? type : "text/html";
}

// stand-in: request handling; the header goes out once per process.
void send_header_once() {
  if (header_sent) return;
  header_sent = true;
  std::printf("Content-type: %s\n\n", page_content_type());
  std::fflush(stdout);
}

// stand-in: user profiles; the profile directory joined to the name.
const char* profile_dir_path(const char* name) {
  static std::string path;
  const char* dir = ini_value(ini::workarea);
  if (!dir[0]) dir = ini_value(ini::templates);
  path = std::string(dir) + "/" + name;
  return path.c_str();
}
