// A request whose ini file is nowhere. Its own program, so that the page
// header is the first one of the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/web/web_fixture.h"
#include "web/ini.h"

namespace {

using ini_missing_test = web_fixture;

// The page: the header with its security lines, then the two error lines.
TEST_F(ini_missing_test, missing_ini_file_gives_header_and_two_error_lines) {
  env("SCRIPT_NAME", "/cgi-bin/nowhere_xq7.exe");
  std::string out_path = work.file("page.out");
  int code = run_in_child([&] {
    if (!std::freopen(out_path.c_str(), "w", stdout)) _exit(3);
    bool found = ini_read("nowhere_xq7.exe");
    std::fflush(stdout);
    _exit(found ? 4 : 0);
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(read_file(out_path),
            "X-Content-Type-Options: nosniff\nReferrer-Policy: same-origin\n"
            "Content-Security-Policy: frame-ancestors 'self'; object-src 'none'; base-uri 'none'\n"
            "Content-type: text/html\n\n"
            "<br> Error: Unable to find ini file in <br> {nowhere_xq7.ini} \n <br>"
            "<br> Error: Also looked in {/nowhere_xq7.ini} <br> and "
            "{/etc/nowhere_xq7.ini} <br>\n <br>");
  EXPECT_NE(log().find(", Unable to find ini file in <br> {nowhere_xq7.ini} \n"),
            std::string::npos);
}

}  // namespace
