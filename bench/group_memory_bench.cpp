// The memory a stored article costs the default start: what `make run`
// starts (bench_run.h: jorsil with the master and `slaves` reader slaves,
// 8 unless given) on a fresh spool is fed `articles` articles (1,000,000
// unless given) of about 2 KB in ten groups by a peer streaming from
// 127.0.0.2 (CHECK and TAKETHIS, 100 commands awaiting their answers).
//
// After a warm-up of `warm` articles (20,000 unless given) and after every
// quarter of the rest, each reader slave is asked for a sample of the ids
// stored last (ARTICLE <id>, so it finds them as a reader would) and, once
// the slaves have caught up, the anonymous memory (RssAnon: heap and
// private mappings, not the page cache of the spool and history files) of
// every process is read. Printed for each mark: the articles stored, the
// anonymous memory of jorsil, the master, the slaves together and the
// whole group, and the growth per stored article since the warm-up, for
// the master, one slave (their mean) and the whole group.
//
//   group_memory_bench [TORVA_BIN [SCRIPTS_DIR [articles [slaves [warm]]]]]
//
// The spool takes about 2.2 KB of disk an article under /tmp; it is
// removed at the end.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/bench_stream.h"
#include "bench/bench_run.h"

namespace {

std::string message_id(int i) { return "<m" + std::to_string(i) + "@memory.bench>"; }

// Streams articles first .. first+count-1; the number stored.
long stream(const bench_run& r, int first, int count, const std::string& date) {
  int fd = bench_connect_from("127.0.0.2", r.port);
  if (fd < 0) {
    std::fprintf(stderr, "no feed connection\n");
    return 0;
  }
  bench_stream_result s = bench_stream(
      fd, count, [&](int i) { return bench_article(first + i, 2000, date, message_id(first + i)); },
      [&](int i) { return message_id(first + i); }, 100);
  send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
  close(fd);
  if (s.stored != count)
    std::fprintf(stderr, "stream of %d from %d: stored %ld, refused %ld, unexpected %ld\n", count, first, s.stored,
                 s.refused, s.unexpected);
  return s.stored;
}

// Asks every slave for `sample` ids spread over first .. last-1 until each
// answers the last of them (it has caught up with the history); false when
// one did not within a minute.
bool read_sample(const std::vector<int>& ports, int first, int last, int sample) {
  for (int port : ports) {
    bench_conn c;
    c.fd = bench_connect(port, true);
    if (c.fd < 0 || c.line().rfind("200", 0) != 0) {
      std::fprintf(stderr, "no reader connection to %d\n", port);
      return false;
    }
    bool caught_up = bench_wait_for(
        [&] {
          c.send_line("STAT " + message_id(last - 1));
          return c.line().rfind("223", 0) == 0;
        },
        60);
    if (!caught_up) {
      std::fprintf(stderr, "slave on %d does not find %s\n", port, message_id(last - 1).c_str());
      close(c.fd);
      return false;
    }
    int step = std::max(1, (last - first) / std::max(sample, 1));
    for (int i = first; i < last; i += step) {
      c.send_line("ARTICLE " + message_id(i));
      std::string status = c.line();
      if (status.rfind("220", 0) == 0)
        c.text();
      else
        std::fprintf(stderr, "slave on %d: ARTICLE %s: %s", port, message_id(i).c_str(), status.c_str());
    }
    c.send_line("QUIT");
    close(c.fd);
  }
  return true;
}

struct memory_mark {
  long stored = 0;
  long jorsil_kb = 0, master_kb = 0, slaves_kb = 0;
  long group_kb() const { return jorsil_kb + master_kb + slaves_kb; }
};

// Read once the group has settled: memory that a burst of work held a
// moment ago (the slaves catching up, a read's output) is not the cost of
// what is stored.
memory_mark measure(const bench_run& r, long stored) {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  memory_mark m;
  m.stored = stored;
  pid_t master = bench_run_master(r);
  for (pid_t p : bench_run_processes(r)) {
    long kb = std::max(0L, bench_status_kb(p, "RssAnon:"));
    if (p == master)
      m.master_kb += kb;
    else if (bench_cmdline(p).find("jorsil") != std::string::npos)
      m.jorsil_kb += kb;
    else
      m.slaves_kb += kb;
  }
  return m;
}

double per_article(long kb_now, long kb_then, long articles) {
  return articles > 0 ? double(kb_now - kb_then) * 1024.0 / double(articles) : 0;
}

void print_mark(const memory_mark& m, const memory_mark& warm, int slaves) {
  long added = m.stored - warm.stored;
  std::printf("  %8ld stored: anon MB jorsil %6.1f master %7.1f slaves %7.1f group %7.1f", m.stored,
              double(m.jorsil_kb) / 1024, double(m.master_kb) / 1024, double(m.slaves_kb) / 1024,
              double(m.group_kb()) / 1024);
  if (added > 0)
    std::printf("; bytes an article: master %5.1f, a slave %5.1f, group %5.1f",
                per_article(m.master_kb, warm.master_kb, added),
                per_article(m.slaves_kb, warm.slaves_kb, added) / std::max(slaves, 1),
                per_article(m.group_kb(), warm.group_kb(), added));
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string torva = bench_program(argc, argv, 1);
  std::string scripts = bench_run_scripts(argc, argv, 2);
  int articles = argc > 3 ? std::atoi(argv[3]) : 1000000;
  int slaves = argc > 4 ? std::atoi(argv[4]) : 8;
  int warm = argc > 5 ? std::atoi(argv[5]) : 20000;
  if (slaves < 1 || articles <= warm) {
    std::fprintf(stderr, "usage: group_memory_bench [TORVA_BIN [SCRIPTS_DIR [articles [slaves [warm]]]]]\n");
    return 2;
  }
  bench_run r;
  if (!bench_run_make(&r, torva, scripts, false, slaves + 1) || !bench_run_start(&r)) {
    bench_run_remove(&r);
    return 1;
  }
  int base = bench_setting_of(r.dir / "run/torva.conf", "SLAVE_PORTS");
  std::vector<int> ports;
  for (int k = 1; k <= slaves; k++) ports.push_back(base + k);
  std::printf("Anonymous memory of the default start (jorsil, master, %d reader slaves), %d articles of about 2 KB "
              "streamed from 127.0.0.2\n",
              slaves, articles);
  std::string date = bench_date_now();
  bool ok = stream(r, 0, warm, date) == warm && read_sample(ports, 0, warm, 200);
  memory_mark start = measure(r, warm);
  print_mark(start, start, slaves);
  int done = warm;
  for (int q = 1; ok && q <= 4; q++) {
    int upto = warm + int((long(articles - warm) * q) / 4);
    ok = stream(r, done, upto - done, date) == upto - done && read_sample(ports, done, upto, 200);
    done = upto;
    print_mark(measure(r, done), start, slaves);
    if (getenv("BENCH_HOLD")) std::this_thread::sleep_for(std::chrono::seconds(8));
  }
  bench_run_remove(&r);
  return ok ? 0 : 1;
}
