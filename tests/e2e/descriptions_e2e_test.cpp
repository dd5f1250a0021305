// End-to-end: group descriptions from active.names read at start, shown by
// LIST NEWSGROUPS and XGTITLE, and written back at shutdown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/e2e/torva_server.h"

namespace {

// Names only: the groups start empty.
const std::string groups = "comp.lang.c\ncomp.os.linux\nmisc.test\nsecret.plans\n";

TEST(DescriptionsE2E, ReadAtStartAndListed) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::comp.*,misc.*\n");
  s.dir.write("work/active.dat", groups);
  s.dir.write("work/active.names",
              "comp.lang.c\tDiscussion about C.\n"
              "misc.test \t  Testing, with leading blanks\n"
              "comp.os.linux\n"
              "secret.plans\tHidden from this reader\n"
              "no.such.group\tNot in the table\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tcp_read_line(fd, 5000).substr(0, 4), "200 ");

  EXPECT_EQ(ask_all(fd, "LIST NEWSGROUPS\r\n"),
            "215 list of newsgroup names follow\r\n"
            "comp.lang.c\tDiscussion about C.\r\n"
            "misc.test\tTesting, with leading blanks\r\n"
            ".\r\n");
  EXPECT_EQ(ask_all(fd, "XGTITLE misc.*\r\n"),
            "282 list follows\r\n"
            "misc.test\tTesting, with leading blanks\r\n"
            ".\r\n");
  close(fd);

  // At shutdown the file is written again from the table: the line of the
  // group the table does not hold is gone.
  ASSERT_TRUE(s.stop());
  EXPECT_EQ(read_file(s.dir.file("work/active.names")),
            "comp.lang.c\tDiscussion about C.\n"
            "misc.test\tTesting, with leading blanks\n"
            "secret.plans\tHidden from this reader\n");
}

}  // namespace
