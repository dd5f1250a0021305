// The loop's wait answers as poll(2) would, from a set kept between waits:
// what is ready, changed events, hang-ups, descriptors that are not open or
// are files, and descriptors closed and reused behind the set's back, also
// while a copy keeps the old one registered, and in a forked child.
#include "lib/poll_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/tmpdir.h"

namespace {

struct pair_fds {
  int mine = -1;  // the end the set waits on
  int peer = -1;  // the other end, which writes or closes
};

pair_fds make_pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return pair_fds{fds[0], fds[1]};
}

void close_pair(pair_fds& p) {
  if (p.mine >= 0) close(p.mine);
  if (p.peer >= 0) close(p.peer);
  p = pair_fds{};
}

void say(int fd) { ASSERT_EQ(write(fd, "x", 1), 1); }

// revents of each entry, after the set's wait and after poll(2) itself on
// the same list: they must agree.
std::vector<short> waited(std::vector<pollfd> list, int* count) {
  *count = pset_wait(list.data(), list.size(), 0);
  std::vector<short> got;
  for (const pollfd& p : list) got.push_back(p.revents);
  return got;
}

std::vector<short> polled(std::vector<pollfd> list) {
  poll(list.data(), nfds_t(list.size()), 0);
  std::vector<short> got;
  for (const pollfd& p : list) got.push_back(p.revents);
  return got;
}

TEST(PollSet, AnswersAsPollDoes) {
  temp_dir dir;
  std::string file = dir.file("plain");
  struct Case {
    const char* name;
    short events;
    // Makes the state to wait on; returns the descriptor to list.
    int (*make)(pair_fds& p, const std::string& file);
    short expected;
  };
  const Case cases[] = {
      {"nothing ready", POLLIN, [](pair_fds& p, const std::string&) { return p.mine; }, 0},
      {"input", POLLIN,
       [](pair_fds& p, const std::string&) {
         say(p.peer);
         return p.mine;
       },
       POLLIN},
      {"input not asked for", POLLOUT,
       [](pair_fds& p, const std::string&) {
         say(p.peer);
         return p.mine;
       },
       POLLOUT},
      {"room to write", POLLIN | POLLOUT, [](pair_fds& p, const std::string&) { return p.mine; }, POLLOUT},
      {"asks nothing, peer gone", 0,
       [](pair_fds& p, const std::string&) {
         close(p.peer);
         p.peer = -1;
         return p.mine;
       },
       POLLHUP},
      {"peer gone", POLLIN | POLLRDHUP,
       [](pair_fds& p, const std::string&) {
         close(p.peer);
         p.peer = -1;
         return p.mine;
       },
       POLLIN | POLLRDHUP | POLLHUP},
      {"not open", POLLIN,
       [](pair_fds& p, const std::string&) {
         int fd = p.mine;
         close(fd);
         p.mine = -1;
         pset_forget(fd);
         return fd;
       },
       POLLNVAL},
      {"a regular file", POLLIN | POLLOUT,
       [](pair_fds& p, const std::string& path) {
         close(p.mine);
         p.mine = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
         pset_forget(p.mine);
         return p.mine;
       },
       POLLIN | POLLOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pair_fds p = make_pair();
    pset_forget(p.mine);
    int fd = c.make(p, file);
    std::vector<pollfd> list{pollfd{fd, c.events, 0}};
    int count = 0;
    std::vector<short> got = waited(list, &count);
    EXPECT_EQ(got[0], c.expected);
    EXPECT_EQ(got, polled(list));
    EXPECT_EQ(count, c.expected ? 1 : 0);
    if (p.mine >= 0) pset_forget(p.mine);
    close_pair(p);
  }
}

TEST(PollSet, EventsFollowTheListFromWaitToWait) {
  pair_fds a = make_pair(), b = make_pair();
  pset_forget(a.mine);
  pset_forget(b.mine);
  say(a.peer);
  int count = 0;
  // Read only, then write as well, then nothing, then read again; b is
  // listed twice, each entry answered for what it asks.
  EXPECT_EQ(waited({{a.mine, POLLIN, 0}}, &count), (std::vector<short>{POLLIN}));
  EXPECT_EQ(waited({{a.mine, POLLIN | POLLOUT, 0}}, &count), (std::vector<short>{POLLIN | POLLOUT}));
  EXPECT_EQ(waited({{a.mine, 0, 0}}, &count), (std::vector<short>{0}));
  EXPECT_EQ(count, 0);
  EXPECT_EQ(waited({{a.mine, POLLIN, 0}, {b.mine, POLLIN, 0}, {b.mine, POLLOUT, 0}}, &count),
            (std::vector<short>{POLLIN, 0, POLLOUT}));
  EXPECT_EQ(count, 2);
  // Left out of a list, a ready descriptor wakes no wait.
  say(b.peer);
  EXPECT_EQ(waited({{a.mine, POLLOUT, 0}}, &count), (std::vector<short>{POLLOUT}));
  pollfd none{b.mine, POLLIN, 0};
  EXPECT_EQ(pset_wait(&none, 0, 0), 0);
  EXPECT_EQ(waited({{b.mine, POLLIN, 0}}, &count), (std::vector<short>{POLLIN}));
  pset_forget(a.mine);
  pset_forget(b.mine);
  close_pair(a);
  close_pair(b);
}

TEST(PollSet, ManyDescriptorsOnlyTheReadyAnswer) {
  std::vector<pair_fds> pairs;
  for (int k = 0; k < 300; k++) pairs.push_back(make_pair());
  std::vector<pollfd> list;
  for (pair_fds& p : pairs) {
    pset_forget(p.mine);
    list.push_back(pollfd{p.mine, POLLIN, 0});
  }
  int count = 0;
  EXPECT_EQ(waited(list, &count), polled(list));
  EXPECT_EQ(count, 0);
  for (int k : {0, 7, 150, 299}) say(pairs[size_t(k)].peer);
  std::vector<short> got = waited(list, &count);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(got, polled(list));
  for (int k : {0, 7, 150, 299}) EXPECT_EQ(got[size_t(k)], POLLIN) << k;
  for (pair_fds& p : pairs) {
    pset_forget(p.mine);
    close_pair(p);
  }
}

// The number of a descriptor closed behind the set (a copy keeps its file
// and its registration) is opened again for another connection: the old
// one's input is not reported for the new one, nor keeps the wait awake,
// and the new one's input is.
TEST(PollSet, ClosedBehindTheSetWithACopyAlive) {
  long made = pset_sets_made();
  pair_fds old = make_pair();
  pset_forget(old.mine);
  int count = 0;
  EXPECT_EQ(waited({{old.mine, POLLIN, 0}}, &count), (std::vector<short>{0}));
  int number = old.mine;
  int copy = dup(old.mine);
  ASSERT_GE(copy, 0);
  close(old.mine);  // no pset_forget: behind the set's back
  pair_fds fresh = make_pair();
  if (fresh.mine != number) {
    // The new connection takes the number, as a reused one would.
    ASSERT_GE(dup2(fresh.mine, number), 0);
    close(fresh.mine);
    fresh.mine = number;
  }
  pset_forget(fresh.mine);  // the owner: a number new to the loop
  say(old.peer);
  std::vector<pollfd> list{{fresh.mine, POLLIN, 0}};
  EXPECT_EQ(waited(list, &count), (std::vector<short>{0}));
  EXPECT_EQ(count, 0);
  EXPECT_GT(pset_sets_made(), made);  // the stale registration went with the old set
  EXPECT_EQ(waited(list, &count), (std::vector<short>{0}));
  say(fresh.peer);
  EXPECT_EQ(waited(list, &count), (std::vector<short>{POLLIN}));
  pset_forget(fresh.mine);
  close(copy);
  close_pair(old);
  close_pair(fresh);
}

// Closed behind the set and then left out of the list while a copy keeps
// it registered and ready: the wait still waits (no busy loop) and answers
// for the rest.
TEST(PollSet, ClosedBehindTheSetAndDroppedFromTheList) {
  pair_fds gone = make_pair(), other = make_pair();
  pset_forget(gone.mine);
  pset_forget(other.mine);
  int count = 0;
  waited({{gone.mine, POLLIN, 0}, {other.mine, POLLIN, 0}}, &count);
  long made = pset_sets_made();
  int copy = dup(gone.mine);
  close(gone.mine);
  gone.mine = -1;
  say(gone.peer);
  std::vector<pollfd> list{{other.mine, POLLIN, 0}};
  EXPECT_EQ(waited(list, &count), (std::vector<short>{0}));
  EXPECT_EQ(count, 0);
  EXPECT_GT(pset_sets_made(), made);  // the ready stale registration is gone
  // A timed wait with nothing ready sleeps its time out and reports none.
  EXPECT_EQ(pset_wait(list.data(), list.size(), 20), 0);
  say(other.peer);
  EXPECT_EQ(waited(list, &count), (std::vector<short>{POLLIN}));
  pset_forget(other.mine);
  close(copy);
  close_pair(gone);
  close_pair(other);
}

// A forked child that waits has a set of its own: what it drops stays in
// the parent's.
TEST(PollSet, AForkedChildLeavesTheParentsSetAlone) {
  pair_fds p = make_pair(), q = make_pair();
  pset_forget(p.mine);
  pset_forget(q.mine);
  int count = 0;
  waited({{p.mine, POLLIN, 0}}, &count);
  pid_t child = fork();
  if (child == 0) {
    pollfd other{q.mine, POLLIN, 0};
    int n = pset_wait(&other, 1, 0);  // p left out: it leaves the child's set
    say(q.peer);
    n += pset_wait(&other, 1, 0);
    _exit(n == 1 && other.revents == POLLIN ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  say(p.peer);
  std::vector<pollfd> list{{p.mine, POLLIN, 0}};
  pollfd* first = list.data();
  EXPECT_EQ(pset_wait(first, 1, 1000), 1);
  EXPECT_EQ(first->revents, POLLIN);
  pset_forget(p.mine);
  pset_forget(q.mine);
  close_pair(p);
  close_pair(q);
}

}  // namespace
