// INN (Debian's inn2) as a private peer for the benchmarks that set a
// figure beside it: innd with its own inn.conf in a temporary directory
// (spool, history, overview, active with the ten groups bench.group0..9),
// on a free port of 127.0.0.1, taking feeds from 127.0.0.2. Its storage
// and overview are what the package ships: tradspool and tradindexed, hisv6
// history; with `cnfs`, articles go to one CNFS buffer of 512 MB (made
// beside the spool) in place of one file each. innd runs only as the news user: a bench run as root starts it
// as news; run as news it starts it as it is; any other user cannot start
// it and bench_inn_start says so. Header-only; include it after
// bench_server.h. Nothing system-wide is started or changed.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct bench_inn {
  std::filesystem::path dir;  // the temporary directory: etc, db, spool, run, log
  std::string innd;           // the innd binary
  pid_t pid = -1;             // innd, in the foreground (-d)
  int port = 0;               // its NNTP port on 127.0.0.1
  uid_t uid = 0;              // the news user and group it runs as
  gid_t gid = 0;
};

// Where the package puts innd.
inline const char* bench_inn_default = "/usr/lib/news/bin/innd";

// Runs a program of INN's (makedbz, innd) as the news user with the private
// inn.conf, in dir/db; returns its pid, or waits for it when `wait` and
// returns its exit status.
inline int bench_inn_spawn(const bench_inn& s, const std::vector<std::string>& args, const std::filesystem::path& out,
                           bool wait) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir((s.dir / "db").c_str()) != 0) _exit(99);
    if (!std::freopen(out.c_str(), "a", stdout) || !std::freopen(out.c_str(), "a", stderr)) _exit(98);
    if (getuid() != s.uid && (setgroups(0, nullptr) != 0 || setgid(s.gid) != 0 || setuid(s.uid) != 0)) _exit(96);
    setenv("INNCONF", (s.dir / "etc/inn.conf").c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(97);
  }
  if (!wait) return pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes the configuration in a new temporary directory. False, with the
// reason on stderr, when INN cannot run here.
inline bool bench_inn_make(bench_inn* s, const std::string& innd = bench_inn_default, bool cnfs = false) {
  namespace fs = std::filesystem;
  s->innd = innd;
  if (access(innd.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no innd at %s (Debian package inn2)\n", innd.c_str());
    return false;
  }
  passwd* news = getpwnam("news");
  if (!news) {
    std::fprintf(stderr, "innd runs only as the news user, and there is none\n");
    return false;
  }
  if (getuid() != 0 && getuid() != news->pw_uid) {
    std::fprintf(stderr, "innd runs only as the news user: run the bench as root or as news\n");
    return false;
  }
  s->uid = news->pw_uid;
  s->gid = news->pw_gid;
  char tmpl[] = "/tmp/inn_bench_XXXXXX";
  s->dir = mkdtemp(tmpl);
  fs::path d = s->dir;
  for (const char* sub : {"etc", "etc/filter", "db", "run", "log", "http", "spool/articles", "spool/overview",
                          "spool/incoming/tmp", "spool/outgoing", "spool/archive"})
    fs::create_directories(d / sub);
  s->port = bench_free_port();
  std::string bin = fs::path(innd).parent_path().string();
  std::ofstream(d / "etc/inn.conf")
      << "domain: bench.test\npathhost: inn.bench\nmta: \"/bin/true %s\"\nmailcmd: /bin/true\n"
      << "ovmethod: tradindexed\nhismethod: hisv6\nenableoverview: true\nstoreonxref: true\nwireformat: true\n"
      << "artcutoff: 10\nmaxconnections: 50\nport: " << s->port << "\nbindaddress: 127.0.0.1\n"
      << "pathnews: " << fs::path(bin).parent_path().string() << "\npathbin: " << bin
      << "\npathcontrol: " << bin << "/control\npathfilter: " << (d / "etc/filter").string()
      << "\npathetc: " << (d / "etc").string() << "\npathdb: " << (d / "db").string()
      << "\npathrun: " << (d / "run").string() << "\npathlog: " << (d / "log").string()
      << "\npathhttp: " << (d / "http").string() << "\npathspool: " << (d / "spool").string()
      << "\npatharticles: " << (d / "spool/articles").string()
      << "\npathoverview: " << (d / "spool/overview").string()
      << "\npathincoming: " << (d / "spool/incoming").string()
      << "\npathtmp: " << (d / "spool/incoming/tmp").string()
      << "\npathoutgoing: " << (d / "spool/outgoing").string()
      << "\npatharchive: " << (d / "spool/archive").string() << "\n";
  if (cnfs) {
    constexpr long buffer_kb = 512 * 1024;
    fs::path buffer = d / "spool/cycbuffs/one";
    fs::create_directories(buffer.parent_path());
    int fd = open(buffer.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool made = fd >= 0 && posix_fallocate(fd, 0, off_t(buffer_kb) * 1024) == 0;
    if (fd >= 0) close(fd);
    if (!made) {
      std::fprintf(stderr, "no room for the CNFS buffer %s\n", buffer.c_str());
      return false;
    }
    std::ofstream(d / "etc/cycbuff.conf") << "cycbuff:ONE:" << buffer.string() << ":" << buffer_kb
                                          << "\nmetacycbuff:BENCH:ONE\n";
    std::ofstream(d / "etc/storage.conf") << "method cnfs {\n    newsgroups: *\n    class: 0\n    options: BENCH\n}\n";
  } else {
    std::ofstream(d / "etc/storage.conf") << "method tradspool {\n    newsgroups: *\n    class: 0\n}\n";
  }
  std::ofstream(d / "etc/incoming.conf") << "streaming: true\nmax-connections: 8\n"
                                         << "peer bench {\n  hostname: \"127.0.0.2\"\n}\n";
  std::ofstream(d / "etc/newsfeeds") << "ME:*::\n";
  std::ofstream active(d / "db/active");
  for (const char* g : {"control", "control.cancel", "junk"}) active << g << " 0000000000 0000000001 n\n";
  for (int k = 0; k < 10; k++) active << "bench.group" << k << " 0000000000 0000000001 y\n";
  active.close();
  for (const char* f : {"db/history", "db/newsgroups", "db/active.times"}) std::ofstream(d / f).flush();
  for (const auto& e : fs::recursive_directory_iterator(d))
    if (lchown(e.path().c_str(), s->uid, s->gid) != 0) return false;
  if (chown(d.c_str(), s->uid, s->gid) != 0) return false;
  // An empty history sized for the run, as a server's would be.
  int made = bench_inn_spawn(*s, {bin + "/makedbz", "-i", "-o", "-s", "200000", "-f", "history"}, d / "makedbz.out",
                             true);
  if (made != 0) {
    std::fprintf(stderr, "makedbz failed (%d): %s", made, bench_read_text(d / "makedbz.out").c_str());
    return false;
  }
  return true;
}

// Starts innd and waits until it greets a feed from 127.0.0.2.
inline bool bench_inn_start(bench_inn* s) {
  s->pid = bench_inn_spawn(*s, {s->innd, "-d"}, s->dir / "innd.out", false);
  bool ended = false;
  bool ok = bench_wait_for(
      [&] {
        ended = ended || waitpid(s->pid, nullptr, WNOHANG) == s->pid;
        if (ended) return true;
        int fd = bench_connect_from("127.0.0.2", s->port);
        if (fd < 0) return false;
        bench_conn c;
        c.fd = fd;
        bool greeted = c.line().rfind("200", 0) == 0;
        c.send_line("QUIT");
        close(fd);
        return greeted;
      },
      30);
  if (ended || !ok) {
    // innd logs its reasons to syslog only; its foreground output may hold some.
    std::fprintf(stderr, "innd did not start (see %s): %s", s->dir.c_str(),
                 bench_read_text(s->dir / "innd.out").c_str());
    if (ended) s->pid = -1;
    return false;
  }
  return true;
}

// innd and the processes it runs now (channels, nnrpd).
inline std::vector<pid_t> bench_inn_processes(const bench_inn& s) {
  std::vector<pid_t> out;
  if (s.pid < 0) return out;
  out.push_back(s.pid);
  for (size_t k = 0; k < out.size(); k++) {
    std::ifstream f("/proc/" + std::to_string(out[k]) + "/task/" + std::to_string(out[k]) + "/children");
    for (long c; f >> c;) out.push_back(pid_t(c));
  }
  return out;
}

// CPU time (user + system) of innd's whole process tree, microseconds.
inline long bench_inn_cpu_us(const bench_inn& s) {
  long sum = 0;
  for (pid_t p : bench_inn_processes(s)) sum += std::max(bench_cpu_us(p), 0L);
  return sum;
}

// Stops innd (SIGTERM, SIGKILL after 10 s, its children by their ids) and
// removes the directory.
inline void bench_inn_remove(bench_inn* s) {
  if (s->pid > 0) {
    std::vector<pid_t> left = bench_inn_processes(*s);
    kill(s->pid, SIGTERM);
    if (!bench_wait_for([&] { return waitpid(s->pid, nullptr, WNOHANG) == s->pid; }, 10)) {
      kill(s->pid, SIGKILL);
      waitpid(s->pid, nullptr, 0);
    }
    for (size_t k = 1; k < left.size(); k++) kill(left[k], SIGKILL);
    s->pid = -1;
  }
  if (!s->dir.empty()) std::filesystem::remove_all(s->dir);
  s->dir.clear();
}
