// Feeds on the default start: what `make run` starts (jorsil with the
// master and one reader slave per core up to 8, bench_run.h), fed by a peer
// from 127.0.0.2 with articles of about 2 KB in ten groups.
//
// 1. IHAVE, one article at a time over one connection (each 335 and 235
//    awaited), `ihave` articles on a run started afresh, `rounds` times:
//    articles per second and the CPU time per article of the master and of
//    the whole group (jorsil, master and slaves); medians and each round.
// 2. Streaming (CHECK and TAKETHIS, 100 commands awaiting their answers):
//    `batch` articles into the empty spool; the spool is then filled up to
//    `full` articles and `batch` more are fed; the group is stopped as
//    Ctrl-C stops it and started again on the same spool, and `batch` more
//    are fed to the restarted master. For each: articles per second, the
//    master's CPU seconds per 100k articles and the group's, and the
//    figures over those of the empty spool. full=0 leaves step 2 at the
//    empty spool.
//
//    With `inn` (1 for Debian's /usr/lib/news/bin/innd storing as the
//    package does, one file an article; cnfs for the same innd storing in a
//    CNFS buffer; or the path of an innd), each round is followed by one on INN as a private peer
//    (bench_inn.h) fed the same way, so that the load of the machine falls
//    on both alike; its figures are those of innd's whole process tree, and
//    the ratios torva over INN are printed. Then one on a peer that only
//    answers (335 to each offer, 235 at each article's end, through epoll,
//    recv and send as a one-loop server does, storing nothing): the most
//    any server reaches over the same two round trips an article here.
//
//   default_ingest_bench [TORVA_BIN [SCRIPTS_DIR [full=1500000 [batch=100000 [ihave=10000 [rounds=3 [inn=0]]]]]]]
//
// The full spool takes about 2.2 KB of disk an article (3.3 GB for 1.5 M)
// under /tmp; it is removed at the end.
#include <sys/epoll.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_server.h"
#include "bench/bench_stream.h"
#include "bench/bench_run.h"
#include "bench/bench_inn.h"

namespace {

namespace fs = std::filesystem;

std::string message_id(int i) { return "<f" + std::to_string(i) + "@ingest.bench>"; }

struct feed_figures {
  long articles = 0;
  double per_second = 0;
  double master_us = 0;  // master CPU per article
  double group_us = 0;   // CPU of every process of the group per article
};

// Streams articles first .. first+count-1 from the feed address.
bool stream(const bench_run& r, int first, int count, const std::string& date, feed_figures* out) {
  int fd = bench_connect_from("127.0.0.2", r.port);
  if (fd < 0) {
    std::fprintf(stderr, "no feed connection\n");
    return false;
  }
  pid_t master = bench_run_master(r);
  long m0 = bench_cpu_us(master), g0 = bench_run_cpu_us(r);
  bench_stream_result s = bench_stream(
      fd, count, [&](int i) { return bench_article(first + i, 2000, date, message_id(first + i)); },
      [&](int i) { return message_id(first + i); }, 100);
  long m1 = bench_cpu_us(master), g1 = bench_run_cpu_us(r);
  send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  close(fd);
  if (s.stored != count)
    std::fprintf(stderr, "stream of %d from %d: stored %ld, refused %ld, unexpected %ld\n", count, first, s.stored,
                 s.refused, s.unexpected);
  out->articles = s.stored;
  out->per_second = s.seconds > 0 ? double(s.stored) / s.seconds : 0;
  out->master_us = double(m1 - m0) / double(std::max(s.stored, 1L));
  out->group_us = double(g1 - g0) / double(std::max(s.stored, 1L));
  return s.ok;
}

// Offers `count` articles by IHAVE one at a time from the feed address to
// 127.0.0.1:port; master() and group() read the CPU time of the storing
// process and of all the server's processes.
template <class Master, class Group>
bool ihave(int port, Master master, Group group, int count, const std::string& date, feed_figures* out) {
  bench_conn c;
  c.fd = bench_connect_from("127.0.0.2", port);
  if (c.fd < 0 || c.line().rfind("200", 0) != 0) {
    std::fprintf(stderr, "no feed connection\n");
    return false;
  }
  long m0 = master(), g0 = group();
  auto t0 = std::chrono::steady_clock::now();
  long taken = 0;
  for (int i = 0; i < count; i++) {
    std::string id = message_id(i);
    if (!c.send_line("IHAVE " + id)) break;
    std::string go = c.line();
    if (go.rfind("335", 0) != 0) {
      std::fprintf(stderr, "article %d: %s", i, go.c_str());
      continue;
    }
    if (!bench_send_all(c.fd, bench_article(i, 2000, date, id))) break;
    std::string done = c.line();
    if (done.rfind("235", 0) == 0)
      taken++;
    else
      std::fprintf(stderr, "article %d: %s", i, done.c_str());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long m1 = master(), g1 = group();
  c.send_line("QUIT");
  close(c.fd);
  out->articles = taken;
  out->per_second = double(taken) / seconds;
  out->master_us = double(m1 - m0) / double(std::max(taken, 1L));
  out->group_us = double(g1 - g0) / double(std::max(taken, 1L));
  return taken == count;
}

// One IHAVE round on a fresh default start.
bool ihave_torva(const std::string& torva, const std::string& scripts, int count, const std::string& date,
                 feed_figures* out) {
  bench_run r;
  bool ok = bench_run_make(&r, torva, scripts, false) && bench_run_start(&r);
  pid_t m = ok ? bench_run_master(r) : -1;
  ok = ok && ihave(
                 r.port, [&] { return bench_cpu_us(m); }, [&] { return bench_run_cpu_us(r); }, count, date, out);
  bench_run_remove(&r);
  return ok;
}

// One IHAVE round on a fresh INN.
bool ihave_inn(const std::string& innd, bool cnfs, int count, const std::string& date, feed_figures* out) {
  bench_inn s;
  bool ok = bench_inn_make(&s, innd, cnfs) && bench_inn_start(&s);
  ok = ok && ihave(
                 s.port, [&] { return bench_cpu_us(s.pid); }, [&] { return bench_inn_cpu_us(s); }, count, date, out);
  bench_inn_remove(&s);
  return ok;
}

// The peer that only answers, on the listening socket it is given; it
// ends with the connection.
[[noreturn]] void answer_only(int listener) {
  int client = accept(listener, nullptr, nullptr);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int poll = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = client;
  epoll_ctl(poll, EPOLL_CTL_ADD, client, &ev);
  const char greeting[] = "200 answers only\r\n";
  send(client, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
  std::string in, out;
  bool in_article = false;
  char buf[32768];
  for (;;) {
    epoll_event got;
    if (epoll_wait(poll, &got, 1, 10000) <= 0) _exit(1);
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n <= 0) _exit(0);
    in.append(buf, size_t(n));
    for (;;) {
      size_t end = in.find(in_article ? "\r\n.\r\n" : "\r\n");
      if (end == std::string::npos) break;
      if (in_article) {
        out += "235 taken\r\n";
        in_article = false;
        in.erase(0, end + 5);
        continue;
      }
      if (in.compare(0, 4, "QUIT") == 0) _exit(0);
      in_article = in.compare(0, 5, "IHAVE") == 0;
      out += in_article ? "335 send it\r\n" : "500 what?\r\n";
      in.erase(0, end + 2);
    }
    if (!out.empty()) send(client, out.data(), out.size(), MSG_NOSIGNAL);
    out.clear();
  }
}

// One IHAVE round on the peer that only answers.
bool ihave_answer_only(int count, const std::string& date, feed_figures* out) {
  int port = 0;
  int listener = bench_listen_loopback(1, &port);
  if (listener < 0) return false;
  std::fflush(stdout);
  pid_t peer = fork();
  if (peer == 0) answer_only(listener);
  close(listener);
  if (peer < 0) return false;
  auto cpu = [&] { return bench_cpu_us(peer); };
  bool ok = ihave(port, cpu, cpu, count, date, out);
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void print_stream(const char* what, const feed_figures& f, const feed_figures& empty) {
  std::printf("  %-36s %8.0f articles/s (%.2f of empty), CPU per 100k: master %5.2f s (%.2fx), group %5.2f s\n",
              what, f.per_second, f.per_second / std::max(empty.per_second, 1.0), f.master_us / 10.0,
              f.master_us / std::max(empty.master_us, 0.001), f.group_us / 10.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string torva = bench_program(argc, argv, 1);
  std::string scripts = bench_run_scripts(argc, argv, 2);
  int full = argc > 3 ? std::atoi(argv[3]) : 1500000;
  int batch = argc > 4 ? std::atoi(argv[4]) : 100000;
  int ihaves = argc > 5 ? std::atoi(argv[5]) : 10000;
  int rounds = argc > 6 ? std::atoi(argv[6]) : 3;
  std::string inn = argc > 7 && std::string(argv[7]) != "0" ? argv[7] : "";
  bool cnfs = inn == "cnfs";
  if (inn == "1" || cnfs) inn = bench_inn_default;
  std::string date = bench_date_now();
  std::printf("Feeds on the default start (make run), articles of about 2 KB in 10 groups from 127.0.0.2\n");

  if (ihaves > 0) {
    std::vector<double> rate, master, group, inn_rate, inn_group, answer_rate, answer_cpu;
    std::printf("IHAVE, %d articles one at a time, one connection, on a fresh run%s:\n", ihaves,
                inn.empty() ? "" : cnfs ? ", rounds of torva and INN (CNFS) in turn" : ", rounds of torva and INN in turn");
    for (int k = 0; k < rounds; k++) {
      feed_figures f;
      if (!ihave_torva(torva, scripts, ihaves, date, &f)) return 1;
      rate.push_back(f.per_second);
      master.push_back(f.master_us);
      group.push_back(f.group_us);
      std::printf("  round %d: torva %.0f/s (master %.0f us, group %.0f us)", k + 1, f.per_second, f.master_us,
                  f.group_us);
      if (!inn.empty()) {
        feed_figures n;
        if (!ihave_inn(inn, cnfs, ihaves, date, &n)) return 1;
        inn_rate.push_back(n.per_second);
        inn_group.push_back(n.group_us);
        std::printf(", INN %.0f/s (%.0f us): %.2fx the rate, %.2fx the CPU", n.per_second, n.group_us,
                    f.per_second / std::max(n.per_second, 1.0), f.group_us / std::max(n.group_us, 0.001));
        feed_figures only;
        if (!ihave_answer_only(ihaves, date, &only)) return 1;
        answer_rate.push_back(only.per_second);
        answer_cpu.push_back(only.group_us);
        std::printf("; answering only %.0f/s (%.0f us), %.2fx INN", only.per_second, only.group_us,
                    only.per_second / std::max(n.per_second, 1.0));
      }
      std::printf("\n");
      std::fflush(stdout);
    }
    std::printf("  median: torva %.0f articles/s, CPU per article: master %.0f us, group %.0f us\n", median(rate),
                median(master), median(group));
    if (!inn.empty())
      std::printf("  median: INN %.0f articles/s, CPU per article %.0f us; torva %.2fx INN's rate, %.2fx its CPU\n",
                  median(inn_rate), median(inn_group), median(rate) / std::max(median(inn_rate), 1.0),
                  median(group) / std::max(median(inn_group), 0.001));
    if (!answer_rate.empty())
      std::printf("  median: answering only %.0f articles/s, CPU per article %.0f us; %.2fx INN's rate, "
                  "torva %.2fx it\n",
                  median(answer_rate), median(answer_cpu), median(answer_rate) / std::max(median(inn_rate), 1.0),
                  median(rate) / std::max(median(answer_rate), 1.0));
  }

  if (batch <= 0) return 0;
  bench_run r;
  if (!bench_run_make(&r, torva, scripts, false) || !bench_run_start(&r)) {
    bench_run_remove(&r);
    return 1;
  }
  std::printf("Streaming, %d articles a batch, one connection (%d reader slaves)\n", batch, r.slave_n - 1);
  feed_figures empty, fill, full_on, restarted;
  bool ok = stream(r, 0, batch, date, &empty);
  print_stream("into the empty spool", empty, empty);
  std::fflush(stdout);
  if (ok && full > batch) {
    ok = stream(r, batch, full - batch, date, &fill);
    std::printf("  filled to %d articles at %.0f articles/s\n", full, fill.per_second);
    ok = ok && stream(r, full, batch, date, &full_on);
    print_stream("into the full spool, running on", full_on, empty);
    std::fflush(stdout);
    bench_run_stop(&r);
    ok = ok && bench_run_start(&r) && stream(r, full + batch, batch, date, &restarted);
    print_stream("into the full spool, master restarted", restarted, empty);
  }
  bench_run_remove(&r);
  return ok ? 0 : 1;
}
