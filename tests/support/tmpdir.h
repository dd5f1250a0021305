// Test fixtures: a temporary directory removed at the end of the test, and
// small helpers to write and read files in it.
#pragma once

#include <string>

struct temp_dir {
  std::string path;  // no trailing "/"
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  // path + "/" + name
  std::string file(const std::string& name) const;
  // Writes a file under the directory (parents created) and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  // The same with mode 0600: a secret (manager.key, kestrick.pass), which
  // the programs refuse when others may read it.
  std::string write_private(const std::string& name, const std::string& text) const;
};

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
bool file_present(const std::string& path);
