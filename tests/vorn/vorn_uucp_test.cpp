// vorn -uucp: rnews batches of the queue, their numbering, size limit and
// what a killed run leaves for the next one.
#include "companions/vorn/vorn_uucp.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "companions/vorn/vorn.h"
#include "lib/lib_file.h"
#include "lib/str.h"
#include "tests/support/tmpdir.h"
#include "tests/vorn/vorn_fixture.h"

namespace {

// A run state whose batches go to DIR/out.
struct uucp_fixture : ::testing::Test {
  temp_dir d;
  std::string out = d.file("out");
  void SetUp() override {
    vorn_reset(d);
    createdir((out + "/").c_str());
    vorn_run().opt.uucp = out;
  }
  void TearDown() override { vorn_uucp_close(); }
  void add(const std::string& text) {
    string_object* s = str_new();
    str_append_bytes(s, text.data(), int(text.size()));
    vorn_uucp_article(s);
    str_free(s);
  }
  std::string in_out(const std::string& name) const { return read_file(out + "/" + name); }
  bool exists(const std::string& name) const { return file_exists((out + "/" + name).c_str()); }
};

TEST_F(uucp_fixture, count_dat_names_the_batch_that_becomes_a_bag) {
  d.write("out/count.dat", "7");
  add("Subject: a\r\n\r\nbody\r\n");
  EXPECT_TRUE(exists("NEWS0007.NEW"));
  EXPECT_EQ(in_out("count.dat"), "8\n");
  vorn_uucp_close();
  EXPECT_FALSE(exists("NEWS0007.NEW"));
  EXPECT_EQ(in_out("NEWS0007.BAG"), "#! rnews 17\nSubject: a\n\nbody\n");
}

// The stored form is dot-stuffed: every line that begins ".." loses one dot;
// sizes count one byte per line end, also with CR LF.
TEST_F(uucp_fixture, stored_lines_are_unstuffed_and_sized_by_lines) {
  struct Case {
    bool crlf;
    std::string stored, batch;
  };
  const Case cases[] = {
      {false, "A: b\r\n\r\n..\r\n..foo\r\n...\r\n.x\r\n", "#! rnews 19\nA: b\n\n.\n.foo\n..\n.x\n"},
      {true, "A: b\r\n\r\n..\r\nend\r\n", "#! rnews 12\r\nA: b\r\n\r\n.\r\nend\r\n"},
      // LF-only lines and a last line without its end.
      {false, "A: b\n\nx\nlast", "#! rnews 13\nA: b\n\nx\nlast\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    vorn_run().opt.crlf = c.crlf;
    add(c.stored);
    vorn_uucp_close();
    char name[20];
    std::snprintf(name, sizeof name, "NEWS%04d.BAG", n++);
    EXPECT_EQ(in_out(name), c.batch) << c.stored;
  }
}

TEST_F(uucp_fixture, a_batch_past_two_million_bytes_closes_before_the_next_article) {
  std::string big(VORN_UUCP_BATCH, 'x');
  vorn_uucp_write(big, VORN_UUCP_BATCH);  // exactly at the limit: stays open
  vorn_uucp_write("a\n", 2);               // takes it over
  EXPECT_FALSE(exists("NEWS0000.BAG"));
  vorn_uucp_write("b\n", 2);
  EXPECT_TRUE(exists("NEWS0000.BAG"));
  EXPECT_EQ(file_length((out + "/NEWS0000.BAG").c_str()),
            int64_t(std::string("#! rnews 2000000\n").size() + VORN_UUCP_BATCH + 13));
  vorn_uucp_close();
  EXPECT_EQ(in_out("NEWS0001.BAG"), "#! rnews 2\nb\n");
}

TEST_F(uucp_fixture, numbers_of_existing_batches_are_skipped) {
  d.write("out/count.dat", "3\n");
  d.write("out/NEWS0003.BAG", "#! rnews 2\nx\n");
  d.write("out/NEWS0004.NEW", "");
  add("A: b\r\n");
  EXPECT_TRUE(exists("NEWS0005.NEW"));
  EXPECT_EQ(in_out("count.dat"), "6\n");
  EXPECT_EQ(in_out("NEWS0003.BAG"), "#! rnews 2\nx\n");
}

// A run killed after a restart point, with a later article already on
// disk: the next start cuts the batch back to the restart point, so the
// article, sent again from the queue, is in no batch twice.
TEST_F(uucp_fixture, a_killed_run_leaves_its_batch_at_the_restart_point) {
  vorn_write_send(d, 3);
  pid_t pid = fork();
  if (pid == 0) {
    vorn_state& v = vorn_run();
    v.read = 1;
    add("Message-ID: <1@x>\r\n\r\none\r\n");
    vorn_finished(1, vorn_line(1).c_str());
    vorn_uucp_flush();
    vorn_checkpoint();
    add("Message-ID: <2@x>\r\n\r\ntwo\r\n");
    vorn_uucp_flush();  // on disk, but no restart point passed it
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string one = "#! rnews 23\nMessage-ID: <1@x>\n\none\n";
  EXPECT_EQ(read_file(d.file("siteb.upto")),
            "<1@x>\nNEWS0000.NEW " + std::to_string(one.size()) + "\n");
  EXPECT_GT(in_out("NEWS0000.NEW").size(), one.size());
  // A .NEW of some other killed writer, ending in part of a record.
  d.write("out/NEWS0009.NEW", "#! rnews 3\nab\n#! rnews 9\nabc");
  d.write("out/NEWS0010.NEW", "#! rnews 9\nab");
  vorn_uucp_start();
  EXPECT_FALSE(exists("NEWS0000.NEW"));
  EXPECT_EQ(in_out("NEWS0000.BAG"), one);
  EXPECT_EQ(in_out("NEWS0009.BAG"), "#! rnews 3\nab\n");
  EXPECT_FALSE(exists("NEWS0010.NEW"));
  EXPECT_FALSE(exists("NEWS0010.BAG"));
}

// The first restart point of a run that resumed keeps the point it resumed
// from until a record of this run is finished.
TEST_F(uucp_fixture, a_new_batch_keeps_the_restart_point_of_the_resumed_run) {
  vorn_write_send(d, 3);
  d.write("siteb.upto", "<1@x>\n");
  ASSERT_EQ(vorn_open_queue(), 1);
  add("A: b\r\n");
  EXPECT_EQ(read_file(d.file("siteb.upto")), "<1@x>\nNEWS0000.NEW 0\n");
}

}  // namespace
