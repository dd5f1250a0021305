// Reader connections counted over the processes of a server: an address
// and its /24 add up across processes, each process takes back only its
// own, a process that ended (or whose id a later process was given) leaves
// no count behind, a full bucket counts nothing rather than something
// wrong, and a table the work area cannot hold still counts in memory.
#include "server/reader_count.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/config.h"
#include "tests/support/child.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

namespace {

uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

reader_counts add(const char* address) {
  reader_counts n;
  EXPECT_TRUE(reader_count_add(ip(address), &n)) << address;
  return n;
}

// A child process that counts connections from the addresses, then waits
// until it is told to end.
struct counting_child : waiting_child {
  explicit counting_child(std::initializer_list<const char*> addresses)
      : waiting_child([addresses] {
          bool ok = true;
          for (const char* a : addresses) {
            reader_counts n;
            ok = reader_count_add(ip(a), &n) && ok;
          }
          return ok;
        }) {
    EXPECT_TRUE(worked());
  }
};

struct reader_count_test : ::testing::Test {
  temp_dir dir;
  std::string path;
  void SetUp() override {
    static temp_dir logs;
    test_config(dir, "LOGDIR " + logs.path + "\n");
    path = work_path("reader_count.dat");
    reader_count_use(path.c_str(), 4096);
  }
  void TearDown() override { reader_count_use("", 0); }
};

TEST_F(reader_count_test, an_address_and_its_network_add_up_and_are_taken_back) {
  struct Step {
    const char* address;
    bool add;
    int same, net;  // after an add
  } steps[] = {
      {"10.1.2.3", true, 1, 1},   {"10.1.2.3", true, 2, 2}, {"10.1.2.4", true, 1, 3},
      {"10.1.3.3", true, 1, 1},   {"10.1.2.3", false, 0, 0}, {"10.1.2.3", true, 2, 3},
      {"10.1.2.4", false, 0, 0},  {"10.1.2.4", false, 0, 0},  // one too many: nothing below 0
      {"10.1.2.4", true, 1, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.add ? "add " : "drop ") + s.address);
    if (!s.add) {
      reader_count_drop(ip(s.address));
      continue;
    }
    reader_counts n = add(s.address);
    EXPECT_EQ(n.same, s.same);
    EXPECT_EQ(n.net, s.net);
  }
}

TEST_F(reader_count_test, every_process_counts_in_one_table_and_takes_back_only_its_own) {
  add("10.9.9.1");
  counting_child other({"10.9.9.1", "10.9.9.1", "10.9.9.2"});
  reader_counts n = add("10.9.9.1");
  EXPECT_EQ(n.same, 4);
  EXPECT_EQ(n.net, 5);
  // This process drops three: the other's stay.
  for (int i = 0; i < 3; i++) reader_count_drop(ip("10.9.9.1"));
  n = add("10.9.9.1");
  EXPECT_EQ(n.same, 3);
  EXPECT_EQ(n.net, 4);
}

TEST_F(reader_count_test, a_process_that_ended_leaves_no_count_behind) {
  counting_child other({"10.7.0.1", "10.7.0.1"});
  EXPECT_EQ(add("10.7.0.1").same, 3);
  other.end();
  reader_count_sweep();
  reader_counts n = add("10.7.0.1");
  EXPECT_EQ(n.same, 2);
  EXPECT_EQ(n.net, 2);
}

// A later process given the id of one that ended is told apart by its
// start: the records of the first go all the same.
TEST_F(reader_count_test, an_owner_whose_start_does_not_match_its_process_is_gone) {
  counting_child other({"10.6.0.1"});
  EXPECT_EQ(add("10.6.0.1").same, 2);
  // The owner entries follow the 64-byte head, 16 bytes each: pid, 0, start.
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  bool found = false;
  for (int i = 0; i < READER_COUNT_OWNERS && !found; i++) {
    int32_t pid = 0;
    ASSERT_EQ(std::fseek(f, 64 + 16 * i, SEEK_SET), 0);
    ASSERT_EQ(std::fread(&pid, 4, 1, f), 1u);
    if (pid != other.pid()) continue;
    uint64_t start = 1;
    ASSERT_EQ(std::fseek(f, 64 + 16 * i + 8, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(&start, 8, 1, f), 1u);
    found = true;
  }
  std::fclose(f);
  ASSERT_TRUE(found);
  reader_count_sweep();
  EXPECT_EQ(add("10.6.0.1").same, 2);  // this process's two
}

// One bucket of 32 records: 16 addresses of 16 networks fill it.
TEST_F(reader_count_test, a_full_bucket_counts_nothing_until_a_record_is_free) {
  reader_count_use(path.c_str(), READER_COUNT_BUCKET);
  for (int i = 0; i < READER_COUNT_BUCKET / 2; i++) {
    std::string a = "10.5." + std::to_string(i) + ".1";
    EXPECT_EQ(add(a.c_str()).same, 1);
  }
  reader_counts n;
  EXPECT_FALSE(reader_count_add(ip("10.5.99.1"), &n));
  EXPECT_EQ(n.same, 0);
  // Its own network's record is not left behind half made.
  EXPECT_FALSE(reader_count_add(ip("10.5.99.1"), &n));
  // An address already counted still counts: its records are there.
  EXPECT_TRUE(reader_count_add(ip("10.5.3.1"), &n));
  EXPECT_EQ(n.same, 2);
  reader_count_drop(ip("10.5.0.1"));
  EXPECT_TRUE(reader_count_add(ip("10.5.99.1"), &n));
  EXPECT_EQ(n.same, 1);
  EXPECT_EQ(n.net, 1);
}

TEST_F(reader_count_test, without_a_file_the_process_counts_alone) {
  std::string nowhere = dir.file("no/such/dir/reader_count.dat");
  reader_count_use(nowhere.c_str(), 4096);
  EXPECT_EQ(add("10.4.0.1").same, 1);
  EXPECT_EQ(add("10.4.0.1").same, 2);
  reader_count_drop(ip("10.4.0.1"));
  EXPECT_EQ(add("10.4.0.1").same, 2);
}

}  // namespace
