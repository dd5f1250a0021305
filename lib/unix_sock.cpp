// Unix sockets in the work area, for the news user alone.
#include "lib/unix_sock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The address of the path; false when it does not fit.
bool address_of(const std::string& path, sockaddr_un* a) {
  *a = sockaddr_un{};
  a->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool unix_sock_fits(const std::string& path) {
  sockaddr_un a;
  return address_of(path, &a);
}

bool unix_sock_present(const std::string& path) {
  struct stat st {};
  return unix_sock_fits(path) && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int unix_sock_listen(const std::string& path, int type, int backlog, ino_t* inode) {
  sockaddr_un a;
  if (!address_of(path, &a)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int s = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  // Left by a process before this one (anything else at the path stays,
  // and the bind fails on it).
  if (unix_sock_present(path)) unlink(path.c_str());
  mode_t before = umask(0177);
  int bound = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  umask(before);
  struct stat st {};
  if (bound != 0 || listen(s, backlog) != 0 || lstat(path.c_str(), &st) != 0) {
    int error = errno;
    close(s);
    errno = error;
    return -1;
  }
  *inode = st.st_ino;
  return s;
}

int unix_sock_connect(const std::string& path, int type, bool nonblocking) {
  sockaddr_un a;
  if (!address_of(path, &a)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int s = socket(AF_UNIX, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (s < 0) return -1;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int error = errno;
    close(s);
    errno = error;
    return -1;
  }
  return s;
}

void unix_sock_remove(const std::string& path, ino_t inode) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && st.st_ino == inode) unlink(path.c_str());
}
