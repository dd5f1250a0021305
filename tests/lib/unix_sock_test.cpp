// The work area's sockets: for the news user alone, from their first moment.
#include "lib/unix_sock.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/tmpdir.h"

namespace {

TEST(unix_sock, a_listening_socket_is_the_owners_alone_and_replaces_a_stale_one) {
  temp_dir dir;
  // Its directory open to all, as a work area may be: the file's own mode
  // keeps others out.
  chmod(dir.path.c_str(), 0755);
  std::string path = dir.file("torva_0.sock");
  ino_t first = 0;
  int stale = unix_sock_listen(path, SOCK_STREAM, 4, &first);
  ASSERT_GE(stale, 0);
  // A socket file left by a process before (still open here, so that its
  // inode is not given to the new file).
  ASSERT_TRUE(unix_sock_present(path));
  ino_t inode = 0;
  int s = unix_sock_listen(path, SOCK_STREAM, 4, &inode);
  ASSERT_GE(s, 0) << std::strerror(errno);
  EXPECT_NE(inode, first);
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_ino, inode);

  int c = unix_sock_connect(path, SOCK_STREAM, true);
  EXPECT_GE(c, 0) << std::strerror(errno);
  if (c >= 0) close(c);

  if (geteuid() == 0) {
    // Another user of the host is refused.
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      int other = unix_sock_connect(path, SOCK_STREAM, true);
      _exit(other < 0 && errno == EACCES ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The file goes only while it is still this socket's.
  unix_sock_remove(path, first);
  EXPECT_TRUE(unix_sock_present(path));
  unix_sock_remove(path, inode);
  EXPECT_FALSE(unix_sock_present(path));
  close(s);
  close(stale);
}

TEST(unix_sock, what_is_not_a_socket_stays_and_a_long_path_does_not_fit) {
  temp_dir dir;
  std::string path = dir.write("torva_0.sock", "a file of the administrator's\n");
  ino_t inode = 0;
  EXPECT_FALSE(unix_sock_present(path));
  EXPECT_LT(unix_sock_listen(path, SOCK_STREAM, 4, &inode), 0);
  struct stat st {};
  EXPECT_TRUE(lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode));

  std::string longer = "/" + std::string(120, 'w') + "/torva_0.sock";
  EXPECT_FALSE(unix_sock_fits(longer));
  EXPECT_LT(unix_sock_listen(longer, SOCK_STREAM, 4, &inode), 0);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_LT(unix_sock_connect(longer, SOCK_STREAM, true), 0);
}

}  // namespace
