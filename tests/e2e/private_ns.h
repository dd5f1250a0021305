// A test that needs the system to itself in some way runs again in
// namespaces of its own: a network namespace (unshare -rn), where it may
// listen on any address and nothing reaches beyond its loopback, or a
// mount namespace (unshare -rm), where it may mount a small file system:
//
//   TEST(suite, name) {
//     if (!in_private_ns()) return run_in_private_ns("-rn");
//     ... the test itself ...
//   }
//
// The run outside starts this test program once more under unshare with
// the test's own filter and reports that run's result (skipped when the
// system gives no such namespace). In a network namespace the run inside
// brings its loopback up. Header-only.
#pragma once

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/tmpdir.h"

inline constexpr const char* kPrivateNsMark = "TORVA_TEST_PRIVATE_NS";

// True in the run inside the namespaces (a network namespace's loopback
// brought up).
inline bool in_private_ns() {
  const char* flags = std::getenv(kPrivateNsMark);
  if (!flags) return false;
  if (!std::strchr(flags, 'n')) return true;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq r{};
  std::snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = short(r.ifr_flags | IFF_UP);
  up = up && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  if (s >= 0) close(s);
  EXPECT_TRUE(up) << "loopback of the private namespace not up: " << std::strerror(errno);
  return true;
}

// Runs the program with the arguments and the mark set, output into path;
// its exit status, -1 when it could not run.
inline int private_ns_spawn(const std::vector<std::string>& args, const std::string& mark,
                            const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(path.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(98);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    setenv(kPrivateNsMark, mark.c_str(), 1);
    execvp(argv[0], argv.data());
    _exit(97);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The run outside: the same test in namespaces of its own ("-rn", "-rm").
inline void run_in_private_ns(const char* flags) {
  temp_dir out;
  if (private_ns_spawn({"unshare", flags, "true"}, flags, out.file("probe.txt")) != 0)
    GTEST_SKIP() << "no private namespace (unshare " << flags << ") here: " << read_file(out.file("probe.txt"));
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
  int status = private_ns_spawn({"unshare", flags, self, filter}, flags, out.file("run.txt"));
  std::string text = read_file(out.file("run.txt"));
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}
