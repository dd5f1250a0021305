#include "lib/manager_password.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include <cctype>
#include <filesystem>
#include <string>

#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// Every log line, as the log hands it to its listeners.
namespace {
std::string log_lines;
}  // namespace
void log_to_listeners(const char* line) { log_lines += line; }

namespace {

class ManagerPassword : public ::testing::Test {
 protected:
  temp_dir dir;
  std::string work;
  std::string pass_file;
  void SetUp() override {
    work = dir.file("t_WORKAREA");
    pass_file = work + "/kestrick.pass";
    test_config(dir);
  }
  int mode() const {
    struct stat st;
    return stat(pass_file.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
};

bool letters_and_digits(const std::string& s) {
  for (unsigned char c : s)
    if (!std::isalnum(c)) return false;
  return true;
}

TEST_F(ManagerPassword, MissingFileGetsANewRandomPassword) {
  std::string first = manager_password();
  EXPECT_GE(first.size(), 16u);
  EXPECT_LE(first.size(), 19u);
  EXPECT_TRUE(letters_and_digits(first)) << first;
  EXPECT_EQ(read_file(pass_file), first);  // bare, no line end
  EXPECT_EQ(mode(), 0600);
  EXPECT_EQ(manager_password(), first);  // kept, not made anew

  std::filesystem::remove(pass_file);
  std::string second = manager_password();
  EXPECT_NE(second, first);
  EXPECT_EQ(read_file(pass_file), second);
}

TEST_F(ManagerPassword, BlankFileIsLoggedAndReplaced) {
  for (const char* blank : {"", "   \t\n", "\nsecond line"}) {
    dir.write_private("t_WORKAREA/kestrick.pass", blank);
    log_lines.clear();
    std::string made = manager_password();
    EXPECT_NE(log_lines.find("kestrick.pass was blank\n"), std::string::npos) << blank;
    EXPECT_GE(made.size(), 16u);
    EXPECT_EQ(read_file(pass_file), made);
    EXPECT_EQ(mode(), 0600);
  }
}

TEST_F(ManagerPassword, FirstWordOfTheFirst19Characters) {
  struct Case {
    std::string file;
    std::string password;
  };
  const Case cases[] = {
      {"  alpha beta\n", "alpha"},
      {"secret\nother\n", "secret"},
      {"secret\r\n", "secret"},
      {"\tpw\tmore", "pw"},
      {std::string(30, 'x'), std::string(19, 'x')},
      {std::string(15, ' ') + "abcdefgh", "abcd"},
  };
  for (const Case& c : cases) {
    dir.write_private("t_WORKAREA/kestrick.pass", c.file);
    EXPECT_EQ(manager_password(), c.password) << c.file;
    EXPECT_EQ(read_file(pass_file), c.file);  // read, never rewritten
  }
}

TEST_F(ManagerPassword, SetReplacesTheFile) {
  dir.write_private("t_WORKAREA/kestrick.pass", "old");
  chmod(pass_file.c_str(), 0644);
  EXPECT_EQ(manager_password_set("n3wpass"), 1);
  EXPECT_EQ(read_file(pass_file), "n3wpass");
  EXPECT_EQ(mode(), 0600);
  EXPECT_STREQ(manager_password(), "n3wpass");
  EXPECT_EQ(manager_password_new(), 1);
  EXPECT_STRNE(manager_password(), "n3wpass");
  // No temporary file is left beside it.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(work)) entries += e.exists();
  EXPECT_EQ(entries, 1);
}

// A password file that group or others may read or write holds no
// password: nothing is accepted, not even the setting that stands in for a
// missing file; the file is kept as it is and the refusal, naming the file
// and the chmod that mends it, is logged once. Mended, it serves again.
TEST_F(ManagerPassword, AFileOpenToOthersIsRefused) {
  for (int mode_bits : {0644, 0640, 0660, 0604, 0606}) {
    test_config(dir, "MANAGER_PASSWORD fallback9\n");
    dir.write_private("t_WORKAREA/kestrick.pass", "Secr3t\n");
    ASSERT_EQ(chmod(pass_file.c_str(), mode_t(mode_bits)), 0);
    log_lines.clear();
    EXPECT_STREQ(manager_password(), "") << std::oct << mode_bits;
    EXPECT_STREQ(manager_password(), "");
    EXPECT_EQ(read_file(pass_file), "Secr3t\n");
    EXPECT_EQ(mode(), mode_bits);
    const std::string mend = "chmod 600 " + pass_file;
    size_t at = log_lines.find(mend);
    EXPECT_NE(at, std::string::npos) << log_lines;
    EXPECT_EQ(log_lines.find(mend, at + 1), std::string::npos) << log_lines;
    EXPECT_EQ(log_lines.find("Secr3t"), std::string::npos);
    std::string fault;
    bool refused = false;
    EXPECT_EQ(manager_password_peek(&fault, &refused), nullptr);
    EXPECT_TRUE(refused);
    EXPECT_NE(fault.find(mend), std::string::npos) << fault;
    ASSERT_EQ(chmod(pass_file.c_str(), 0600), 0);
    EXPECT_STREQ(manager_password(), "Secr3t");
    EXPECT_STREQ(manager_password_peek(&fault, &refused), "Secr3t");
    EXPECT_FALSE(refused);
  }
}

// Without a work area nothing can be read or written: the setting serves.
TEST_F(ManagerPassword, UnusableWorkAreaFallsBackToTheSetting) {
  struct Case {
    std::string setting;
    std::string password;
  };
  const Case cases[] = {{"MANAGER_PASSWORD fallback9\n", "fallback9"}, {"", ""}};
  for (const Case& c : cases) {
    test_config(dir, "WORKAREA " + dir.file("no/such/dir") + "\n" + c.setting);
    EXPECT_EQ(manager_password(), c.password);
    EXPECT_EQ(manager_password_new(), 0);
    EXPECT_EQ(manager_password_set("x"), 0);
  }
}

}  // namespace

namespace {

// Processes starting together with no password file agree on one password:
// none replaces the file another made first.
TEST_F(ManagerPassword, processes_creating_the_file_at_once_agree) {
  std::vector<pid_t> children;
  for (int i = 0; i < 4; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string got = manager_password();
      FILE* f = std::fopen((work + "/seen" + std::to_string(i)).c_str(), "w");
      if (!f) _exit(2);
      std::fputs(got.c_str(), f);
      std::fclose(f);
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string file = read_file(pass_file);
  file = file.substr(0, file.find_first_of(" \t\r\n"));
  ASSERT_FALSE(file.empty());
  for (int i = 0; i < 4; i++) EXPECT_EQ(read_file(work + "/seen" + std::to_string(i)), file);
}

}  // namespace
