// Mail to news from a real POP3 server: dovecot (pop3 only, a passwd file,
// one Maildir) on a loopback address of its own, port 110 (getmail's fixed
// port; needs root), holds `mails` mails; a torva with getmail.conf posting
// them to bench.group0 fetches them in its next round. The benchmark polls
// the group and prints the mails stored a second, from the first article
// seen to the last.
//
//   getmail_bench TORVA_BIN [mails=2000]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_server.h"

namespace {

namespace fs = std::filesystem;

// One blocking connect, closed at once without reading a greeting. main uses the answer both ways:
// before dovecot is started, true means the address is taken; afterwards, true means dovecot is
// listening.
bool can_connect(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Articles in bench.group0 now; -1 when the server did not answer.
long stored(int port) {
  bench_conn c;
  c.fd = bench_connect(port);
  // The greeting has to be read first, or it would be taken for the reply to GROUP.
  if (c.fd < 0 || c.line().empty()) return -1;
  c.send_line("GROUP bench.group0");
  long n = -1;
  // sscanf leaves n at -1 unless the reply starts with 211, so "211 37 2 38 bench.group0" gives 37
  // and an error reply gives -1.
  std::sscanf(c.line().c_str(), "211 %ld", &n);
  close(c.fd);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: getmail_bench TORVA_BIN [mails]\n");
    return 2;
  }
  std::string torva = fs::absolute(argv[1]);
  int mails = argc > 2 ? std::atoi(argv[2]) : 2000;
  int port = bench_free_port();
  fs::path dir = bench_server_dir(port, "site me\n  groups *\n", "MYNAME bench.test\n");
  fs::path pop = dir / "pop";
  fs::create_directories(pop);
  chmod(dir.c_str(), 0755);
  chmod(pop.c_str(), 0755);
  fs::path box = pop / "mail/u";
  for (const char* sub : {"new", "cur", "tmp"}) fs::create_directories(box / sub);
  char date[64];
  time_t t = time(nullptr);
  struct tm g {};
  gmtime_r(&t, &g);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
  // Each mail gets its own Message-ID, as a news server takes an id only once, and its own file
  // name: mail 0 is 1000.M1P1.bench.
  for (int i = 0; i < mails; i++) {
    std::string text = "Return-Path: <s@mail.bench>\r\nFrom: Sender <s" + std::to_string(i) +
                       "@mail.bench>\r\nDate: " + date + "\r\nSubject: mail " + std::to_string(i) +
                       "\r\nMessage-ID: <g" + std::to_string(i) + "@mail.bench>\r\n\r\n";
    while (text.size() < 2000) text += "A line of the mail body, for a mail of about two kilobytes.\r\n";
    std::ofstream(box / "new" / (std::to_string(1000 + i) + ".M1P1.bench")) << text;
  }
  // Dovecot opens the mailbox as uid 65534, not as the user who wrote it, and must move mails from
  // new to cur. The iterator doesn't visit its starting directory, hence the separate call after
  // the loop.
  for (auto& e : fs::recursive_directory_iterator(pop / "mail")) fs::permissions(e.path(), fs::perms::all);
  fs::permissions(pop / "mail", fs::perms::all);
  std::ofstream(pop / "passwd") << "u:{PLAIN}p\n";
  chmod((pop / "passwd").c_str(), 0644);

  std::string address;
  pid_t dovecot = -1;
  // The last octet stays within 200 to 249. With pid 1234 the attempts try 234, 245, 206 and so
  // on; 11 and 50 share no factor, so the 20 attempts never repeat an address.
  for (int attempt = 0; attempt < 20 && dovecot < 0; attempt++) {
    // Above the fixed addresses the tests give their POP3 servers.
    address = "127.0.0." + std::to_string(200 + (getpid() + attempt * 11) % 50);
    // Without this skip, the probe after the fork would take another server on that address for
    // the new dovecot.
    if (can_connect(address, 110)) continue;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // fork. %u becomes the user name, which leads to mail/u, the box filled above.
    std::ofstream(pop / "dovecot.conf")
        << "base_dir = " << (pop / "run").string() << "\nstate_dir = " << (pop / "state").string()
        << "\nlog_path = " << (pop / "dovecot.log").string() << "\nprotocols = pop3\nlisten = " << address
        << "\nssl = no\ndisable_plaintext_auth = no\nmail_location = maildir:" << (pop / "mail").string()
        << "/%u\npassdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << (pop / "passwd").string()
        << "\n}\nuserdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" << (pop / "mail").string()
        << "/%u\n}\nservice pop3-login {\n  inet_listener pop3 {\n    port = 110\n  }\n}\n";
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen((pop / "out.txt").c_str(), "w", stdout);
      std::freopen((pop / "out.txt").c_str(), "a", stderr);
      // -F keeps dovecot in the foreground, so the forked pid stays the one to signal and reap.
      execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", (pop / "dovecot.conf").c_str(), static_cast<char*>(nullptr));
      _exit(99);
    }
    // Waits about 15 seconds for the port to answer; after that the child is killed and reaped and
    // the next address tried.
    for (int i = 0; i < 150 && dovecot < 0; i++) {
      if (can_connect(address, 110)) dovecot = pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (dovecot < 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  if (dovecot < 0) {
    std::fprintf(stderr, "dovecot did not start (dovecot-pop3d, root for port 110), see %s\n", pop.c_str());
    return 1;
  }

  std::ofstream(dir / "conf/getmail.conf") << "get pop = " << address << " user = u pass = p group = bench.group0\n";
  std::ofstream(dir / "torva.conf", std::ios::app) << "GETMAIL_AT * *\nLOGLVL error\n";
  pid_t server = bench_start_server(torva, dir.string());
  // From the first article seen to the last.
  auto start = std::chrono::steady_clock::now();
  bool started = false;
  long n = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (std::chrono::steady_clock::now() < deadline) {
    n = stored(port);
    // Restarting the clock here keeps the server's start and the wait for its fetch round out of
    // the figure. A failed poll gives -1, which neither starts nor ends the timing.
    if (n > 0 && !started) {
      started = true;
      start = std::chrono::steady_clock::now();
    }
    if (n >= mails) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  bool done = n >= mails;
  if (done) {
    // The first article marks the start of the interval, so one fewer is counted: 2000 mails in 4
    // s print as 1999 / 4, about 500 mails/s.
    std::printf("getmail: %d mails of about 2 KB from one POP3 mailbox stored in %.2f s: %.0f mails/s\n", mails,
                seconds, (mails - 1) / seconds);
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "only %ld of %d mails were stored (see %s)\n", n, mails, dir.c_str());
  }
  bench_stop_server(server);
  kill(dovecot, SIGTERM);
  waitpid(dovecot, nullptr, 0);
  // dovecot's helpers may still be leaving the mailbox.
  std::error_code ignored;
  // Removal is retried for about 5 seconds, with errors going into the error code instead of being
  // thrown. After a failed run the directory stays, since the message above points to it.
  if (done)
    for (int i = 0; i < 50 && fs::exists(dir); i++) {
      fs::remove_all(dir, ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  return done ? 0 : 1;
}
