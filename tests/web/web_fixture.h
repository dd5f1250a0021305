// Fixture of the web reader tests: a fresh working directory, a fresh
// request (nothing set, no header written), the CGI environment a web server
// sets, the reader's log routed to WORK/test.log, and the page (standard
// output) captured. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/tmpdir.h"
#include "web/cgi.h"
#include "web/ini.h"
#include "web/news.h"
#include "web/text.h"
#include "web/tpl.h"
#include "web/web_main.h"

// "allow *" ahead of the ini lines, unless they have an allow of their own
// (a key may be given once).
inline std::string allow_all_unless_given(const std::string& lines) {
  bool own = lines.starts_with("allow ") || lines.find("\nallow ") != std::string::npos;
  return (own ? "" : "allow *\n") + lines;
}

struct web_fixture : ::testing::Test {
  temp_dir work;
  std::string old_cwd;
  std::vector<std::string> set_vars;
  bool capturing = false;

  void SetUp() override {
    char buf[4096];
    old_cwd = getcwd(buf, sizeof buf) ? buf : "/";
    ASSERT_EQ(chdir(work.path.c_str()), 0);
    ini_clear();
    cgi_reset();
    error_text_clear();
    web_request_reset();
    tpl_reset();
    news_reset();
    text_jis_set(false);
    web_debug_set(false);
    web_log_set_path(work.file("test.log").c_str());
  }
  void TearDown() override {
    if (capturing) ::testing::internal::GetCapturedStdout();
    for (const std::string& name : set_vars) unsetenv(name.c_str());
    ini_clear();
    cgi_reset();
    if (chdir(old_cwd.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }

  // An environment variable set as the web server would, unset at the end.
  void env(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
    set_vars.push_back(name);
  }
  void page_start() {
    ::testing::internal::CaptureStdout();
    capturing = true;
  }
  std::string page() {
    capturing = false;
    return ::testing::internal::GetCapturedStdout();
  }
  std::string log() const { return read_file(work.file("test.log")); }
  // The ini file of this request, read.
  void ini(const std::string& text) {
    work.write("torvaweb.ini", text);
    ini_clear();
    ASSERT_TRUE(ini_read("torvaweb"));
  }
};
