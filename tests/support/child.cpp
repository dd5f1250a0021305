#include "tests/support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int child_exit_code(const std::function<int()>& work) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int rc = work();
    std::fflush(nullptr);
    _exit(rc);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
