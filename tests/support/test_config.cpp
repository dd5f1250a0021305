/*
 * Makes a t_ folder for each directory key, writes the keys and then extra to torva.conf, and sets
 * that path before config_read() so that this file is loaded.
 */
#include "tests/support/test_config.h"

#include <filesystem>

#include "lib/config.h"

std::string test_config(const temp_dir& dir, const std::string& extra) {
  std::string text;
  for (const char* key : {"CONFIG", "WORKAREA", "LOGDIR", "HISTORY", "SPOOL"}) {
    std::string sub = dir.file(std::string("t_") + key);
    std::filesystem::create_directories(sub);
    text += std::string(key) + " " + sub + "\n";
  }
  text += extra;
  if (!text.empty() && text.back() != '\n') text += "\n";
  std::string path = dir.write("torva.conf", text);
  config_file_set(path.c_str());
  config_read();
  return path;
}
