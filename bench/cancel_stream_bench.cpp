// Cancels on the default start: what `make run` starts (jorsil, the master
// and its reader slaves), a feed peer at 127.0.0.2 offering an article every
// 0.1 s and a reader on every slave asking GROUP every 0.1 s. First
// `seconds` quiet, then a stream of cancels: three readers cancel their own
// posts one after another while the peer's offers alternate with cancels of
// articles it fed before (Path of four elements). Prints, for each phase,
// the worst and median IHAVE answer and GROUP answer on the slaves; for the
// cancels, the worst and median answer (POST 240, IHAVE 235) and the time
// from that answer until every slave answers 430 to STAT of the cancelled
// id. The load runs on the same cores as the servers. Whatever of the run
// is left afterwards is killed by its id.
//
//   cancel_stream_bench [TORVA_BIN [SCRIPTS_DIR [cancels [seconds]]]]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_server.h"
#include "bench/bench_stream.h"
#include "bench/bench_run.h"

namespace {

using bench_clock = std::chrono::steady_clock;

double since(bench_clock::time_point t0) { return std::chrono::duration<double>(bench_clock::now() - t0).count(); }

// Times in seconds by what was timed, from every thread.
struct timings {
  std::mutex lock;
  std::map<std::string, std::vector<double>> took;
  long failures = 0;
  std::string first_failure;

  void note(const std::string& what, double seconds, bool ok, const std::string& reply) {
    std::lock_guard<std::mutex> hold(lock);
    took[what].push_back(seconds);
    if (!ok && failures++ == 0) first_failure = what + ": " + reply;
  }
  void print(const std::string& what) {
    std::vector<double>& v = took[what];
    if (v.empty()) {
      std::printf("    %-40s none\n", what.c_str());
      return;
    }
    std::sort(v.begin(), v.end());
    // Below 0: never within the wait.
    size_t never = size_t(std::count_if(v.begin(), v.end(), [](double x) { return x < 0; }));
    if (never == v.size()) {
      std::printf("    %-40s %6zu, none within 30 s\n", what.c_str(), v.size());
      return;
    }
    std::printf("    %-40s %6zu, worst %7.3f s, median %7.3f s", what.c_str(), v.size(), v.back(),
                v[never + (v.size() - never) / 2]);
    if (never) std::printf(", %zu never within 30 s", never);
    std::printf("\n");
  }
};

// A session past its greeting; fd -1 when none.
bench_conn session(int fd) {
  bench_conn c;
  c.fd = fd;
  if (fd >= 0 && c.line().rfind("20", 0) != 0) {
    close(fd);
    c.fd = -1;
  }
  return c;
}

// The peer's article (or cancel, when `cancels` names an id) in bench.group0.
std::string peer_article(const std::string& id, const std::string& cancels) {
  std::string head = "Path: a.peer!b.peer!c.peer!not-for-mail\r\nFrom: peer <p@peer.test>\r\nNewsgroups: "
                     "bench.group0\r\nSubject: " + (cancels.empty() ? "fed " + id : "cmsg cancel " + cancels) +
                     "\r\nMessage-ID: " + id + "\r\nDate: " + bench_date_now() + "\r\n";
  if (!cancels.empty()) head += "Control: cancel " + cancels + "\r\n";
  return head + "\r\nbody of " + id + "\r\n.\r\n";
}

std::string own_post(const std::string& id, const std::string& cancels) {
  return "From: reader <r@reader.test>\r\nNewsgroups: bench.group1\r\nSubject: " +
         (cancels.empty() ? "mine " + id : "cmsg cancel " + cancels) + "\r\nMessage-ID: " + id + "\r\n" +
         (cancels.empty() ? "" : "Control: cancel " + cancels + "\r\n") + "\r\nmine\r\n.\r\n";
}

// IHAVE of the text on the session: the final answer.
std::string offer(bench_conn& c, const std::string& id, const std::string& text) {
  if (!c.send_line("IHAVE " + id)) return "";
  std::string reply = c.line();
  if (reply.rfind("335", 0) != 0) return reply;
  return c.send_all(text) ? c.line() : "";
}

// POST on the session: the final answer.
std::string post(bench_conn& c, const std::string& text) {
  if (!c.send_line("POST")) return "";
  std::string reply = c.line();
  if (reply.rfind("340", 0) != 0) return reply;
  return c.send_all(text) ? c.line() : "";
}

// STAT of the id on the session begins with `code`.
bool stat_is(bench_conn& c, const std::string& id, const char* code) {
  return c.send_line("STAT " + id) && c.line().rfind(code, 0) == 0;
}

// Seconds from t0 until every slave answers 430 to STAT of the id, polled
// every 5 ms on sessions of their own; -1 when one still serves it after
// 30 s.
double reach(std::vector<bench_conn>& slaves, const std::string& id, bench_clock::time_point t0) {
  for (bench_conn& s : slaves)
    while (!stat_is(s, id, "430")) {
      if (since(t0) > 30) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  return since(t0);
}

std::vector<bench_conn> slave_sessions(int base, int slave_n) {
  std::vector<bench_conn> out;
  for (int k = 1; k < slave_n; k++) out.push_back(session(bench_connect(base + k, true)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string torva = bench_program(argc, argv, 1);
  std::string scripts = bench_run_scripts(argc, argv, 2);
  int cancels = std::max(argc > 3 ? std::atoi(argv[3]) : 60, 2);
  double seconds = argc > 4 ? std::atof(argv[4]) : 5;
  int by_readers = cancels / 2, by_peer = cancels - by_readers;
  const int posters = 3;

  bench_run r;
  if (!bench_run_make(&r, torva, scripts, false)) return 1;
  std::ofstream(r.dir / "run/torva.conf", std::ios::app) << "READERS_PER_IP 0\n";
  if (!bench_run_start(&r)) {
    bench_run_remove(&r);
    return 1;
  }
  int base = bench_setting_of(r.dir / "run/torva.conf", "SLAVE_PORTS");
  std::printf("Cancels on the default start: jorsil, the master and %d reader slaves; %d cancels by readers, "
              "%d by the peer\n", r.slave_n - 1, by_readers, by_peer);

  // What is cancelled later: the peer's articles and the readers' posts.
  auto fail = [&](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    bench_run_remove(&r);
    return 1;
  };
  bench_conn feed = session(bench_connect_from("127.0.0.2", r.port));
  if (feed.fd < 0) return fail("no feed connection");
  for (int i = 0; i < by_peer; i++) {
    std::string id = "<victim" + std::to_string(i) + "@peer.test>";
    if (offer(feed, id, peer_article(id, "")).rfind("235", 0) != 0) return fail("the peer's article was refused");
  }
  for (int i = 0; i < by_readers; i++) {
    bench_conn c = session(bench_connect(r.port, true));
    std::string reply = c.fd < 0 ? "" : post(c, own_post("<own" + std::to_string(i) + "@reader.test>", ""));
    if (c.fd >= 0) close(c.fd);
    if (reply.rfind("240", 0) != 0) return fail(("a reader's post was refused: " + reply).c_str());
  }
  {
    std::vector<bench_conn> slaves = slave_sessions(base, r.slave_n);
    bool all = bench_wait_for([&] {
      for (bench_conn& s : slaves)
        if (s.fd < 0 || !stat_is(s, "<own" + std::to_string(by_readers - 1) + "@reader.test>", "223") ||
            !stat_is(s, "<victim" + std::to_string(by_peer - 1) + "@peer.test>", "223"))
          return false;
      return true;
    }, 60);
    for (bench_conn& s : slaves) close(s.fd);
    if (!all) return fail("the slaves never served the articles");
  }

  timings t;
  std::atomic<int> phase{0};  // 0 quiet, 1 cancels, 2 done
  auto phase_name = [&] { return std::string(phase == 0 ? "quiet: " : "cancels: "); };
  std::vector<std::thread> load;
  load.reserve(size_t(r.slave_n) + 2);
  // The feed: a new article every 0.1 s, in the cancel phase alternating
  // with a cancel of one fed before.
  // The peer's cancels, once answered, to look for on the slaves: the feed
  // goes on meanwhile.
  std::mutex answered_lock;
  std::vector<std::pair<std::string, bench_clock::time_point>> answered;
  load.emplace_back([&] {
    std::vector<bench_conn> slaves = slave_sessions(base, r.slave_n);
    for (size_t next = 0; phase < 2;) {
      std::pair<std::string, bench_clock::time_point> cancel;
      {
        std::lock_guard<std::mutex> hold(answered_lock);
        if (next < answered.size()) cancel = answered[next++];
      }
      if (cancel.first.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      double seen = reach(slaves, cancel.first, cancel.second);
      t.note("cancels: peer's cancel on every slave", seen, seen >= 0, cancel.first);
    }
    for (bench_conn& s : slaves) close(s.fd);
  });
  load.emplace_back([&] {
    int cancelled = 0;
    for (int i = 0; phase < 2; i++) {
      bool cancel = phase == 1 && i % 2 == 1 && cancelled < by_peer;
      std::string id = "<" + std::string(cancel ? "pc" : "f") + std::to_string(i) + "@peer.test>";
      std::string victim = cancel ? "<victim" + std::to_string(cancelled++) + "@peer.test>" : "";
      std::string what = phase_name() + (cancel ? "peer's cancel, IHAVE" : "feed IHAVE");
      auto t0 = bench_clock::now();
      std::string reply = offer(feed, id, peer_article(id, victim));
      t.note(what, since(t0), reply.rfind("235", 0) == 0, reply);
      if (cancel) {
        std::lock_guard<std::mutex> hold(answered_lock);
        answered.emplace_back(victim, bench_clock::now());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int k = 1; k < r.slave_n; k++)
    load.emplace_back([&, k] {
      bench_conn c = session(bench_connect(base + k, true));
      while (c.fd >= 0 && phase < 2) {
        std::string what = phase_name() + "GROUP on a slave";
        auto t0 = bench_clock::now();
        c.send_line("GROUP bench.group0");
        std::string reply = c.line();
        t.note(what, since(t0), reply.rfind("211", 0) == 0, reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (c.fd >= 0) close(c.fd);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  phase = 1;
  auto stream_t0 = bench_clock::now();
  std::vector<std::thread> cancellers;
  for (int p = 0; p < posters; p++)
    cancellers.emplace_back([&, p] {
      std::vector<bench_conn> slaves = slave_sessions(base, r.slave_n);
      for (int i = p; i < by_readers; i += posters) {
        std::string victim = "<own" + std::to_string(i) + "@reader.test>";
        bench_conn c = session(bench_connect(r.port, true));
        if (c.fd < 0) {
          t.note("cancels: reader's cancel, POST", 0, false, "no connection");
          continue;
        }
        c.send_line("POST");
        std::string reply = c.line();
        auto t0 = bench_clock::now();
        if (reply.rfind("340", 0) == 0 && c.send_all(own_post("<oc" + std::to_string(i) + "@reader.test>", victim)))
          reply = c.line();
        t.note("cancels: reader's cancel, POST", since(t0), reply.rfind("240", 0) == 0, reply);
        close(c.fd);
        double seen = reach(slaves, victim, bench_clock::now());
        t.note("cancels: reader's cancel on every slave", seen, seen >= 0, victim);
      }
      for (bench_conn& s : slaves) close(s.fd);
    });
  for (std::thread& c : cancellers) c.join();
  // The peer's cancels go at its pace of one every 0.2 s.
  bench_wait_for([&] {
    std::lock_guard<std::mutex> hold(t.lock);
    return long(t.took["cancels: peer's cancel on every slave"].size()) >= by_peer;
  }, 120);
  double stream = since(stream_t0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  phase = 2;
  for (std::thread& l : load) l.join();
  close(feed.fd);

  std::printf("  quiet for %.0f s:\n", seconds);
  t.print("quiet: feed IHAVE");
  t.print("quiet: GROUP on a slave");
  std::printf("  the cancel stream, %.1f s:\n", stream);
  for (const char* what : {"cancels: feed IHAVE", "cancels: GROUP on a slave", "cancels: reader's cancel, POST",
                           "cancels: reader's cancel on every slave", "cancels: peer's cancel, IHAVE",
                           "cancels: peer's cancel on every slave"})
    t.print(what);
  if (t.failures) std::printf("  %ld failed, the first: %s", t.failures, t.first_failure.c_str());
  bench_run_remove(&r);
  return t.failures ? 1 : 0;
}
