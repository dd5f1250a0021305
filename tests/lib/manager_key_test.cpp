// The manager key and the keyed hash behind the manager login's answer:
// HMAC-SHA-256 against its published vectors, the answer over the challenge
// and the words, challenges that never repeat, the key file made once (also
// by processes starting together), for its owner alone, one open to others
// replaced by a new key, a file that holds no key replaced, and the comparison of secrets.
#include "lib/manager_key.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "lib/hmac.h"
#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

// Every log line, as the log hands it to its listeners.
namespace {
std::string log_lines;
}  // namespace
void log_to_listeners(const char* line) { log_lines += line; }

namespace {

TEST(hmac_sha256, published_vectors) {
  struct Case {
    std::string key;
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than a block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.digest) << c.message;
}

// The answer is the keyed hash of the purpose's label, the challenge, and
// the words after the answer on the line: another secret, purpose,
// challenge or word, or a changed argument, gives another answer; the
// blanks before the words and the line end do not count.
TEST(manager_answer, covers_the_purpose_the_challenge_and_the_words) {
  const std::string challenge(32, 'c');
  std::string answer = manager_answer("secret", manager_purpose::word, challenge, "status ");
  EXPECT_EQ(answer, hmac_sha256_hex("secret", "fcmd " + challenge + " status "));
  EXPECT_EQ(answer.size(), 64u);
  EXPECT_EQ(manager_answer("secret", manager_purpose::xtauthent, challenge, "127.0.0.1 carol"),
            hmac_sha256_hex("secret", "xtauthent " + challenge + " 127.0.0.1 carol"));
  struct Case {
    std::string secret;
    manager_purpose purpose;
    std::string challenge, words;
    bool same;
  };
  const manager_purpose word = manager_purpose::word;
  const Case cases[] = {
      {"secret", word, challenge, "status ", true},
      {"secret", word, challenge, " \tstatus ", true},
      {"secret", word, challenge, "status \r\n", true},
      {"secret", manager_purpose::xtauthent, challenge, "status ", false},
      {"Secret", word, challenge, "status ", false},
      {"secret", word, std::string(31, 'c') + "d", "status ", false},
      {"secret", word, challenge, "shutdown ", false},
      {"secret", word, challenge, "status", false},
      {"secret", word, challenge, "status x ", false},
      {"secret", word, challenge, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(manager_answer(c.secret, c.purpose, c.challenge, c.words) == answer, c.same)
        << c.secret << "|" << int(c.purpose) << "|" << c.challenge << "|" << c.words;
}

// 128 bits from the kernel's random source each time: in many thousands
// no challenge comes twice, and each has the form a client checks.
TEST(manager_challenge, is_128_random_bits_never_the_same) {
  std::set<std::string> seen;
  std::set<char> digits;
  for (int i = 0; i < 20000; i++) {
    std::string c = manager_challenge();
    ASSERT_EQ(c.size(), 32u);
    ASSERT_TRUE(manager_challenge_form(c)) << c;
    digits.insert(c.begin(), c.end());
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 20000u);
  EXPECT_EQ(digits.size(), 16u);  // every hex digit turns up
  struct Case {
    std::string text;
    bool form;
  };
  const Case cases[] = {
      {std::string(32, 'a'), true},  {std::string(31, 'a'), false}, {std::string(33, 'a'), false},
      {std::string(32, 'A'), false}, {"1234567", false},            {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_challenge_form(c.text) != 0, c.form) << c.text;
}

TEST(manager_secret_equal, only_the_whole_text) {
  struct Case {
    const char* given;
    const char* expected;
    bool equal;
  };
  const Case cases[] = {
      {"abc", "abc", true}, {"abd", "abc", false}, {"ab", "abc", false},
      {"abcd", "abc", false}, {"", "", false}, {"abc", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_secret_equal(c.given, c.expected), c.equal) << c.given;
}

struct manager_key_test : ::testing::Test {
  temp_dir dir;
  std::string path;
  void SetUp() override {
    test_config(dir);
    path = dir.file("t_WORKAREA/manager.key");
  }
  int mode() const {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  }
};

bool hex_key(const std::string& key) {
  return key.size() == 64 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(manager_key_test, a_missing_key_is_made_once_for_its_owner_alone) {
  EXPECT_EQ(manager_key_at(path, key_making::if_loose), "");  // a client makes none
  EXPECT_FALSE(file_present(path));
  std::string key = manager_key();
  EXPECT_TRUE(hex_key(key)) << key;
  EXPECT_EQ(read_file(path), key);
  EXPECT_EQ(mode(), 0600);
  EXPECT_EQ(manager_key(), key);
  EXPECT_EQ(manager_key_at(path, key_making::if_loose), key);
  std::filesystem::remove(path);
  EXPECT_NE(std::string(manager_key()), key);
}

// The key is read once, not for every line that carries it: while its
// file stays as it was nothing opens it again; any change to the file has
// it read again and checked again. The opens are counted by inotify.
TEST_F(manager_key_test, the_key_is_read_once_and_again_when_its_file_changes) {
  const std::string first(64, 'a'), second(64, 'b');
  dir.write_private("t_WORKAREA/manager.key", first);
  // Written long ago: no write within the same tick of its times can follow.
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_EQ(manager_key(), first);
  int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN | IN_ACCESS), 0);
  auto opens = [&] {
    int n = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = read(watch, events, sizeof events)) > 0;)
      for (char* at = events; at < events + got; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
        n += (reinterpret_cast<inotify_event*>(at)->mask & IN_OPEN) != 0;
    return n;
  };
  for (int i = 0; i < 100; i++) ASSERT_EQ(manager_key(), first);
  EXPECT_EQ(opens(), 0);

  struct Case {
    const char* change;
    std::function<void()> make;
    std::string key;
  };
  const Case cases[] = {
      {"another key", [&] { dir.write_private("t_WORKAREA/manager.key", second); }, second},
      // Replaced by a new key, which the next calls keep.
      {"loosened", [&] { std::filesystem::permissions(path, std::filesystem::perms::others_read,
                                                      std::filesystem::perm_options::add); }, ""},
  };
  for (const Case& c : cases) {
    c.make();
    std::string key = manager_key();
    if (c.key.empty()) {
      EXPECT_TRUE(hex_key(key)) << key;
      EXPECT_NE(key, second);
      EXPECT_EQ(read_file(path), key);
    } else {
      EXPECT_EQ(key, c.key) << c.change;
    }
    EXPECT_GE(opens(), 1) << c.change;
  }
  // Gone: a new one is made. Another work area has its own.
  std::filesystem::remove(path);
  std::string made = manager_key();
  EXPECT_TRUE(hex_key(made)) << made;
  EXPECT_EQ(read_file(path), made);
  temp_dir other;
  test_config(other);
  std::string theirs = manager_key();
  EXPECT_TRUE(hex_key(theirs)) << theirs;
  EXPECT_NE(theirs, made);
  EXPECT_EQ(read_file(other.file("t_WORKAREA/manager.key")), theirs);
  close(watch);
}

// The keys that `count` processes, forked together, had from key(i): the
// file each wrote what it had to, read back.
std::set<std::string> keys_of_processes(const std::string& path, int count,
                                        const std::function<std::string(int)>& key) {
  std::vector<pid_t> children;
  for (int i = 0; i < count; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string had = key(i);
      FILE* f = std::fopen((path + ".seen" + std::to_string(i)).c_str(), "w");
      if (f) {
        std::fputs(had.c_str(), f);
        std::fclose(f);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  std::set<std::string> seen;
  for (int i = 0; i < count; i++) seen.insert(read_file(path + ".seen" + std::to_string(i)));
  return seen;
}

TEST_F(manager_key_test, processes_starting_together_agree_on_one_key) {
  std::set<std::string> seen =
      keys_of_processes(path, 6, [&](int) { return manager_key_at(path, key_making::always); });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(hex_key(*seen.begin()));
  EXPECT_EQ(read_file(path), *seen.begin());
}

// A key file that group or others may read or write is never used again:
// a copy may have been taken. The server, and a client of the work area,
// put a new key for the owner alone in its place, logged once, so the key
// that was open proves nothing whatever its mode becomes; a copy of the key
// (the web reader's) is refused and left as it is.
TEST_F(manager_key_test, a_key_file_open_to_others_is_replaced_by_a_new_key) {
  const std::string good(64, 'b');
  struct Maker {
    const char* what;
    std::function<std::string(std::string*)> key;
  };
  const Maker makers[] = {
      {"server", [](std::string* refusal) { *refusal = manager_files_fault(); return std::string(manager_key()); }},
      {"client", [&](std::string* refusal) { return manager_key_at(path, key_making::if_loose, refusal); }},
  };
  for (const Maker& m : makers)
    for (int bits : {0644, 0640, 0604, 0620, 0602, 0666}) {
      SCOPED_TRACE(std::string(m.what) + " " + std::to_string(bits));
      log_lines.clear();
      dir.write("t_WORKAREA/manager.key", good);
      ASSERT_EQ(chmod(path.c_str(), mode_t(bits)), 0);
      std::string refusal = "x";
      std::string key = m.key(&refusal);
      EXPECT_EQ(refusal, "");
      EXPECT_TRUE(hex_key(key)) << key;
      EXPECT_NE(key, good);
      EXPECT_EQ(read_file(path), key);
      EXPECT_EQ(mode(), 0600);
      EXPECT_STREQ(manager_key(), key.c_str());
      EXPECT_EQ(manager_key_at(path, key_making::if_loose), key);
      char mode_text[8];
      std::snprintf(mode_text, sizeof mode_text, "%04o", unsigned(bits));
      const std::string said = path + " was open to others (mode " + mode_text + "): a copy may have been taken";
      size_t at = log_lines.find(said);
      EXPECT_NE(at, std::string::npos) << log_lines;
      EXPECT_EQ(log_lines.find(said, at + 1), std::string::npos) << log_lines;
      EXPECT_EQ(log_lines.find(good), std::string::npos);
    }

  // A copy is only read: refused, never replaced, until its mode is mended.
  log_lines.clear();
  dir.write("t_WORKAREA/manager.key", good);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::string refusal;
  EXPECT_EQ(manager_key_at(path, key_making::none, &refusal), "");
  EXPECT_NE(refusal.find(path + " may be read or written by others"), std::string::npos) << refusal;
  EXPECT_EQ(read_file(path), good);
  EXPECT_EQ(mode(), 0644);
  EXPECT_EQ(log_lines, "");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(manager_key_at(path, key_making::none), good);
  // Read-only for its owner is as good.
  ASSERT_EQ(chmod(path.c_str(), 0400), 0);
  refusal = "x";
  EXPECT_EQ(manager_key_at(path, key_making::if_loose, &refusal), good);
  EXPECT_EQ(refusal, "");
}

// Processes that find the key loose together put one new key in its place
// and all take that one.
TEST_F(manager_key_test, processes_finding_a_loose_key_together_agree_on_one_new_key) {
  const std::string good(64, 'c');
  dir.write("t_WORKAREA/manager.key", good);
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  std::set<std::string> seen = keys_of_processes(path, 6, [&](int i) {
    return manager_key_at(path, i % 2 ? key_making::always : key_making::if_loose);
  });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(hex_key(*seen.begin()));
  EXPECT_NE(*seen.begin(), good);
  EXPECT_EQ(read_file(path), *seen.begin());
  EXPECT_EQ(mode(), 0600);
}

TEST_F(manager_key_test, a_file_that_holds_no_key_is_replaced) {
  struct Case {
    std::string text;
    bool kept;
  };
  const std::string good(64, 'a');
  const Case cases[] = {
      {good, true},
      {good + "\n", true},
      {"", false},
      {good.substr(0, 63), false},
      {std::string(64, 'A'), false},
      {good + "b", false},
  };
  for (const Case& c : cases) {
    dir.write_private("t_WORKAREA/manager.key", c.text);
    std::string key = manager_key();
    EXPECT_TRUE(hex_key(key)) << c.text;
    EXPECT_EQ(key == good, c.kept) << c.text;
    EXPECT_EQ(read_file(path).substr(0, 64), key);
  }
  // Something that is no file is left alone, and there is no key.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_STREQ(manager_key(), "");
}

}  // namespace
