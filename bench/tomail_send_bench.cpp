// The news-to-mail sender against a real mail server: python3-aiosmtpd on a
// loopback address of its own, port 25 (the sender's fixed port; needs
// root). A torva whose smtp feed names that address gets `articles`
// articles in a group with 10 tomail.conf rules, so it queues ten mails an
// article; the mail server notes when the first MAIL FROM came and when the
// last mail was taken. Prints mails/s over one SMTP connection (HELO once,
// then MAIL FROM, RCPT TO, DATA, the text and RSET per mail).
//
//   tomail_send_bench TORVA_BIN [articles=200]
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "bench/bench_server.h"

namespace {

namespace fs = std::filesystem;

// Counts the mails; writes "<seconds from the first MAIL FROM to the last
// mail>" into done when `total` mails came. Exit 3 when the address is taken.
const char* const smtp_script = R"PY(
import asyncio, os, sys, time
from aiosmtpd.smtp import SMTP
host, out, total = sys.argv[1], sys.argv[2], int(sys.argv[3])
class Handler:
    first = None
    count = 0
    async def handle_MAIL(self, server, session, envelope, address, options):
        if Handler.first is None:
            Handler.first = time.monotonic()
        envelope.mail_from = address
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        Handler.count += 1
        if Handler.count == total:
            with open(os.path.join(out, "done"), "w") as f:
                f.write("%f\n" % (time.monotonic() - Handler.first))
        return "250 OK queued"
async def main():
    loop = asyncio.get_running_loop()
    try:
        server = await loop.create_server(lambda: SMTP(Handler(), hostname="mail.bench"), host, 25)
    except OSError:
        sys.exit(3)
    open(os.path.join(out, "ready"), "w").close()
    await server.serve_forever()
asyncio.run(main())
)PY";

std::string read_text(const fs::path& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool wait_file(const fs::path& path, int seconds) {
  for (int i = 0; i < seconds * 20; i++) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tomail_send_bench TORVA_BIN [articles]\n");
    return 2;
  }
  std::string torva = fs::absolute(argv[1]);
  int articles = argc > 2 ? std::atoi(argv[2]) : 200;
  const int rules = 10;
  int total = articles * rules;
  int port = bench_free_port();
  fs::path dir = bench_server_dir(port, "", "MYNAME bench.test\n");
  fs::path mail = dir / "mail";
  fs::create_directories(mail);
  std::ofstream(mail / "smtp.py") << smtp_script;

  // The mail server on 127.0.0.x:25, x moved on while the address is taken.
  std::string address;
  pid_t smtp = -1;
  for (int attempt = 0; attempt < 20 && smtp < 0; attempt++) {
    address = "127.0.0." + std::to_string(2 + (getpid() + attempt * 7) % 250);
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen((mail / "smtp.log").c_str(), "a", stderr);
      execl("/usr/bin/python3", "python3", (mail / "smtp.py").c_str(), address.c_str(), mail.c_str(),
            std::to_string(total).c_str(), static_cast<char*>(nullptr));
      _exit(99);
    }
    if (wait_file(mail / "ready", 10)) {
      smtp = pid;
      break;
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (smtp < 0) {
    std::fprintf(stderr, "the mail server did not start (python3-aiosmtpd, root for port 25): %s\n",
                 read_text(mail / "smtp.log").c_str());
    fs::remove_all(dir);
    return 1;
  }

  std::ofstream(dir / "conf/newsfeeds.conf") << "site me\n  groups *\nsite " << address
                                              << "\n  groups no.such.group\n  smtp\n";
  std::string tomail;
  for (int r = 0; r < rules; r++) tomail += "group = bench.group0 to = r" + std::to_string(r) + "@mail.bench\n";
  std::ofstream(dir / "conf/tomail.conf") << tomail;
  std::ofstream(dir / "torva.conf", std::ios::app)
      << "TOMAIL true\nTOMAIL_USER_ITEMS 1000000\nTOMAIL_USER_BYTES 2000000000\nLOGLVL error\n";
  pid_t server = bench_start_server(torva, dir.string());
  int fd = bench_connect(port);
  bench_conn c;
  c.fd = fd;
  c.line();
  char date[64];
  time_t t = time(nullptr);
  struct tm g {};
  gmtime_r(&t, &g);
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &g);
  for (int i = 0; i < articles; i++) {
    std::string id = "<m" + std::to_string(i) + "@bench.test>";
    c.send_line("IHAVE " + id);
    c.line();
    std::string text = "Path: peer!not-for-mail\r\nFrom: bench <b" + std::to_string(i) +
                       "@bench.test>\r\nNewsgroups: bench.group0\r\nSubject: mail " + std::to_string(i) +
                       "\r\nMessage-ID: " + id + "\r\nDate: " + date + "\r\n\r\nA body of some words for mail " +
                       std::to_string(i) + ".\r\n.\r\n";
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    c.line();
  }
  close(fd);
  bool done = wait_file(mail / "done", 600);
  if (done) {
    double seconds = std::atof(read_text(mail / "done").c_str());
    std::printf("sender: %d mails (%d articles x %d rules) over one SMTP link in %.2f s: %.0f mails/s\n", total,
                articles, rules, seconds, total / seconds);
  } else {
    std::fprintf(stderr, "not every mail arrived (see %s)\n", dir.c_str());
  }
  bench_stop_server(server);
  kill(smtp, SIGTERM);
  waitpid(smtp, nullptr, 0);
  if (done) fs::remove_all(dir);
  return done ? 0 : 1;
}
