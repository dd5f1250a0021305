// The overview mode of the expire steps in the server: every group's
// overview file is rewritten to the articles the store holds, and the daily
// report goes to the manager as a mail file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "lib/str.h"
#include "maint/expire.h"
#include "maint/expire_maint.h"
#include "newsdb/xover_file.h"
#include "store/db_add.h"
#include "store/db_bucket.h"
#include "store/db_start.h"
#include "store/group.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

std::string xline(int n) { return std::to_string(n) + "\tsubject\tfrom\tdate\t<" + std::to_string(n) + "@x>\t\t100\t5\n"; }

TEST(xover_mode, every_group_is_rewritten_and_the_report_is_mailed) {
  temp_dir dir;
  test_config(dir, "MYNAME news.example.org\nMANAGER boss@example.org\n");
  dir.write("t_WORKAREA/active.dat",
            "TORVA V4.0\nalt.a 3 1 y c 0 30 3 0 0 0 1 0 0\nalt.b 5 1 y c 0 30 5 0 0 0 2 0 0\n");
  ASSERT_GT(group_count(), 1);
  db_alloc_groups();
  db_init();
  ASSERT_EQ(db_start(), 1);
  int a = group_find("alt.a"), b = group_find("alt.b");
  string_object* s = str_new();
  for (int n : {1, 3}) {
    str_set(s, ("Subject: held " + std::to_string(n) + "\r\nMessage-ID: <" + std::to_string(n) +
                "@a>\r\n\r\nbody\r\n")
                   .c_str());
    ASSERT_EQ(db_add(a, n, s), 1);
  }
  str_free(s);
  std::string old_a, old_b;
  for (int n = 1; n <= 3; n++) old_a += xline(n);
  for (int n = 1; n <= 5; n++) old_b += xline(n);
  for (auto [g, text] : {std::pair{a, old_a}, std::pair{b, old_b}}) {
    std::filesystem::create_directories(std::filesystem::path(xover_file(g)).parent_path());
    FILE* f = std::fopen(xover_file(g), "wb");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  log_capture log;
  expire_set_xover();
  int steps = 0;
  while (expire_modes_step() && steps < 1000) steps++;
  EXPECT_STREQ(expire_mode_text(), "");
  // alt.a keeps the lines of its two held articles; alt.b holds none.
  EXPECT_EQ(read_file(xover_file(a)), xline(1) + xline(3));
  EXPECT_EQ(read_file(xover_file(b)), "");
  std::string mail = read_file(dir.file("t_WORKAREA") + "/report.tmp");
  EXPECT_NE(mail.find("Subject: Daily expire report,start "), std::string::npos) << mail;
  EXPECT_NE(mail.find("To: boss@example.org\r\n"), std::string::npos);
  EXPECT_NE(log.text().find("Generating Manager Report {Daily expire report,start "), std::string::npos);
  db_close_all();
}

}  // namespace
