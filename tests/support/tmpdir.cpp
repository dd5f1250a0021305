#include "tests/support/tmpdir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {

// Directories still alive, with the process that made them. A process that
// ends by exit() inside a test (a death test's child, which runs the test
// from its start) skips the destructors; the exit handler removes its own
// directories, never those of the process it was forked from.
std::map<std::string, pid_t>& alive() {
  static auto* dirs = new std::map<std::string, pid_t>;
  return *dirs;
}
std::mutex& alive_lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void remove_alive() {
  std::lock_guard<std::mutex> hold(alive_lock());
  std::error_code ec;
  for (const auto& [path, owner] : alive())
    if (owner == getpid()) std::filesystem::remove_all(path, ec);
}

}  // namespace

temp_dir::temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torva_test_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
  static const bool registered = std::atexit(remove_alive) == 0;
  (void)registered;
  std::lock_guard<std::mutex> hold(alive_lock());
  alive()[path] = getpid();
}

temp_dir::~temp_dir() {
  {
    std::lock_guard<std::mutex> hold(alive_lock());
    alive().erase(path);
  }
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string temp_dir::file(const std::string& name) const { return path + "/" + name; }

std::string temp_dir::write(const std::string& name, const std::string& text) const {
  std::string p = file(name);
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
  return p;
}

std::string temp_dir::write_private(const std::string& name, const std::string& text) const {
  std::string p = write(name, text);
  std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return p;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool file_present(const std::string& path) { return std::filesystem::exists(path); }
