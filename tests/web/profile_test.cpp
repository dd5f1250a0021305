// User profiles: the file a tag maps to, what reading and writing do to the
// marks and read marks, the signature's one-line form, subscriptions, form
// values that cannot add lines, and overlapping writers that keep every
// change.
#include "web/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "tests/web/web_fixture.h"
#include "web/login.h"

namespace {

// Profile and login state outlive a single test in this process, so they are reset around each
// one, and the workarea is a directory below the test's own.
struct profile_test : web_fixture {
  void SetUp() override {
    web_fixture::SetUp();
    profile_reset();
    login_reset();
    ini("workarea " + work.path + "/profiles\n");
  }
  void TearDown() override {
    profile_reset();
    web_fixture::TearDown();
  }
  std::string file(const char* tag) { return read_file(user_file_name(tag)); }
  // Writes the file directly, without user_write, so a test can set up entries that user_write
  // would not leave that way.
  void put(const char* tag, const std::string& text) {
    std::string path = user_file_name(tag);
    work.write(path.substr(work.path.size() + 1), text);
  }
};

TEST_F(profile_test, a_tag_maps_to_a_lower_cased_file_in_a_two_letter_directory) {
  // Bytes other than ASCII letters and digits become "_", one for one. In "a@b/../c d" the four
  // characters "/../" turn into four underscores, so a tag cannot step out of its directory.
  struct Case {
    const char* tag;
    const char* file;
  } cases[] = {
      {"Bob example.com", "/profiles/bo/bob_example_com.dat"},
      {"BOB example.com", "/profiles/bo/bob_example_com.dat"},
      {"a@b/../c d", "/profiles/a_/a_b____c_d.dat"},
      {"\xe9t\xe9 x", "/profiles/_t/_t__x.dat"},
  };
  for (const Case& c : cases) EXPECT_EQ(user_file_name(c.tag), work.path + c.file) << c.tag;
}

TEST_F(profile_test, marks_and_read_marks_are_settled_on_read_and_write) {
  // After the name come stamp, newest article and read mark. Stamp 1 is replaced by the current
  // time on reading, while 77 stays. The read mark 600 lies beyond newest and is cut to 500, and
  // the line with only two numbers is dropped.
  put("bob x", "name Bob\ngroup comp.lang.c 1 500 480\ngroup alt.a 77 500 600\ngroup short 1 2\n");
  long before = long(std::time(nullptr));
  user_read("bob x");
  ASSERT_EQ(profile_groups().size(), 2u);
  EXPECT_EQ(profile_groups()[0].high, 500);
  EXPECT_GE(profile_groups()[0].stamp, before);
  long stamp = profile_groups()[0].stamp;
  user_write("bob x");
  EXPECT_EQ(file("bob x"), "name Bob\ngroup comp.lang.c " + std::to_string(stamp) +
                               " 500 480\ngroup alt.a 77 500 500\n");
}

// A profile holds the session secret and the form token: only the web
// server's user may read it, whatever the umask, and so are the
// directories the reader makes for it. An old file readable by all becomes
// private at its next write.
TEST_F(profile_test, profiles_and_the_directories_made_for_them_are_private) {
  auto mode = [](const std::string& path) {
    struct stat st;
    // A missing path gives -1, which equals no expected mode.
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  // With this umask, files and directories made with default modes would be readable by others, so
  // the private modes must come from the profile code.
  mode_t old = ::umask(022);
  user_read("bob x");
  profile_set("cookie", "00112233445566778899aabbccddeeff");
  user_write("bob x");
  put("al x", "name Al\n");
  ::chmod(user_file_name("al x"), 0644);
  profile_reset();
  user_read("al x");
  user_write("al x");
  ::umask(old);
  struct Case {
    std::string path;
    int mode;
  } cases[] = {
      {work.path + "/profiles", 0700},
      {work.path + "/profiles/bo", 0700},
      {user_file_name("bob x"), 0600},
      {user_file_name("al x"), 0600},
  };
  for (const Case& c : cases) EXPECT_EQ(mode(c.path), c.mode) << c.path;
  EXPECT_EQ(file("bob x"), "cookie 00112233445566778899aabbccddeeff\n");
}

TEST_F(profile_test, catch_up_sets_every_read_mark_to_newest) {
  put("bob x", "group a.b 100 500 20\ngroup c.d 100 70 0\n");
  user_read("bob x");
  // The stamp serves as a request here: once written and read back, the marks 20 and 0 become 500
  // and 70, and the stamp is an ordinary time again.
  for (subscription& g : profile_groups()) g.stamp = PROFILE_MARK_CATCHUP;
  user_write("bob x");
  profile_reset();
  user_read("bob x");
  ASSERT_EQ(profile_groups().size(), 2u);
  for (const subscription& g : profile_groups()) {
    EXPECT_EQ(g.readmark, g.newest) << g.name;
    EXPECT_GT(g.stamp, PROFILE_MARK_CATCHUP);
  }
}

TEST_F(profile_test, a_signature_is_one_line_and_reads_back_whole) {
  std::string sig = "Bob\r\nC:\\news";
  std::string line = sig_encode(sig);
  EXPECT_EQ(line, "Bob\\nC:\\\\news");
  EXPECT_EQ(sig_decode(line), "Bob\nC:\\news");
  // An unknown escape is dropped together with its letter, and so is a lone backslash at the end.
  EXPECT_EQ(sig_decode("a\\qb\\"), "ab");
  user_read("bob x");
  profile_set("sig", line.c_str());
  user_write("bob x");
  EXPECT_EQ(file("bob x"), "sig Bob\\nC:\\\\news\n");
}

TEST_F(profile_test, subscriptions_are_one_line_per_group_and_one_word_names) {
  user_read("bob x");
  EXPECT_TRUE(group_add("comp.a"));
  // Subscribing again succeeds but adds no second line.
  EXPECT_TRUE(group_add("comp.a"));
  EXPECT_TRUE(group_add("comp.b"));
  // Group lines are split at blanks, so a name with a space, tab or line end would shift the
  // numbers or start another entry.
  for (const char* bad : {"", "a b", "a\nremote_addr 1", "a\tb", "caf\xe9"}) EXPECT_FALSE(group_add(bad)) << bad;
  EXPECT_FALSE(group_remove("not.there"));
  EXPECT_TRUE(group_remove("comp.a"));
  user_write("bob x");
  EXPECT_EQ(file("bob x"), "group comp.b 0 0 0\n");
}

TEST_F(profile_test, a_value_with_a_line_end_stays_one_line) {
  user_read("bob x");
  // The value is cut at its first line end. Otherwise the rest would be read back as a remote_addr
  // entry.
  profile_set("name", "x\nremote_addr 1.2.3.4");
  profile_set("reply", "y\r\ngroup evil 0 0 0");
  user_write("bob x");
  EXPECT_EQ(file("bob x"), "name x\nreply y\n");
  profile_reset();
  user_read("bob x");
  // An absent key reads as an empty string, not as null.
  EXPECT_STREQ(profile_get("remote_addr"), "");
}

TEST_F(profile_test, the_first_of_a_repeated_key_counts_and_profile_set_replaces_it) {
  put("bob x", "name first\nname second\nempty\n");
  user_read("bob x");
  EXPECT_STREQ(profile_get("name"), "first");
  EXPECT_STREQ(profile_get("empty"), "");
  profile_set("name", "third");
  user_write("bob x");
  // The second name line is gone, and a key without a value is written with the space that follows
  // it.
  EXPECT_EQ(file("bob x"), "name third\nempty \n");
}

// Twenty requests of one user at once, each subscribing its own group.
TEST_F(profile_test, overlapping_writers_keep_every_change) {
  std::vector<pid_t> children;
  for (int i = 0; i < 20; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      profile_reset();
      user_read("bob x");  // the page's first read, before the change
      // Other children may have written since the read above, so all groups survive only if the
      // change is made to the file as it stands under the lock.
      user_lock("bob x");
      group_add(("g.n" + std::to_string(i)).c_str());
      user_write("bob x");
      // Leaves at once, so the child does not run the fixture's TearDown or the rest of the test
      // program.
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  user_read("bob x");
  EXPECT_EQ(profile_groups().size(), 20u);
}

TEST_F(profile_test, an_unwritable_profile_directory_is_reported) {
  // Not even root can create directories in /proc, so the failure does not depend on who runs the
  // test.
  ini("workarea /proc/no/such\n");
  page_start();
  user_read("bob x");
  group_add("a.b");
  user_write("bob x");
  std::string out = page();
  EXPECT_NE(out.find("Could not create (/proc/no/such/bo/bob_x.dat)"), std::string::npos) << out;
}

}  // namespace
