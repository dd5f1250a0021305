// A capturing mail server for end-to-end tests: python3-aiosmtpd run by the
// test on a loopback address of its own, port 25 unless the test names
// another, writing the commands it is given and the mails it takes into
// files of its directory.
// Header-only.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/tmpdir.h"

namespace {

const char* const python = "/usr/bin/python3";

// The mail server: every command it is given and every mail it takes go
// into files of its directory. Recipients naming "reject" are refused with
// 550, those naming "later" with 451, the first naming "once" with 550, and
// each naming "grey" with 451 the first time it is given (greylisting).
// Mails are numbered on from those already in the directory; with a file
// "exit_after" holding N the server exits (once) at the MAIL FROM after its
// Nth mail.
// Exit 3 when the address is taken.
const char* const smtp_script = R"PY(
import asyncio, os, sys
from aiosmtpd.smtp import SMTP

host, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def note(line):
    with open(os.path.join(out, "transcript.txt"), "a") as f:
        f.write(line + "\n")

class Handler:
    count = len([n for n in os.listdir(out) if n.startswith("mail_") and n.endswith(".txt")])
    refused_once = False
    greyed = set()
    async def handle_HELO(self, server, session, envelope, hostname):
        note("HELO " + hostname)
        session.host_name = hostname
        return "250 mail.test"
    async def handle_MAIL(self, server, session, envelope, address, options):
        stop = os.path.join(out, "exit_after")
        if os.path.exists(stop) and Handler.count >= int(open(stop).read()):
            os.remove(stop)
            os._exit(0)
        note("MAIL FROM:" + address)
        envelope.mail_from = address
        return "250 OK"
    async def handle_RCPT(self, server, session, envelope, address, options):
        note("RCPT TO:" + address)
        if "reject" in address:
            return "550 5.1.1 no such user"
        if "later" in address:
            return "451 4.3.0 try again later"
        if "grey" in address and address not in Handler.greyed:
            Handler.greyed.add(address)
            return "451 4.7.1 greylisted, try again later"
        if "once" in address and not Handler.refused_once:
            Handler.refused_once = True
            return "550 5.1.1 not this time"
        envelope.rcpt_tos.append(address)
        return "250 OK"
    async def handle_RSET(self, server, session, envelope):
        note("RSET")
        return "250 OK"
    async def handle_DATA(self, server, session, envelope):
        # The mail is whole on disk before the transcript tells of it, so a
        # test that saw "DATA n" reads mail n complete.
        Handler.count += 1
        name = os.path.join(out, "mail_%d.txt" % Handler.count)
        with open(name + ".tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(name + ".tmp", name)
        note("DATA %d" % Handler.count)
        return "250 OK queued"

class Greeting(SMTP):
    async def push(self, status):
        if not getattr(self, "greeted", False) and status.startswith("220 "):
            self.greeted = True
            await super().push("220-mail.test test mail server")
        await super().push(status)

async def main():
    loop = asyncio.get_running_loop()
    try:
        server = await loop.create_server(lambda: Greeting(Handler(), hostname="mail.test"), host, port)
    except OSError:
        sys.exit(3)
    open(os.path.join(out, "ready"), "w").close()
    await server.serve_forever()

asyncio.run(main())
)PY";

bool aiosmtpd_present() {
  pid_t pid = fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stderr);
    execl(python, python, "-c", "import aiosmtpd", static_cast<char*>(nullptr));
    _exit(99);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct smtp_server {
  temp_dir dir;
  std::string address;
  int port = 25;  // another goes in the server's SMTP_PORT
  pid_t pid = -1;

  // Starts on 127.0.0.x at the port, x chosen from the process id and moved on
  // while the address is taken (kept: the address it had, for a restart).
  // False when it did not start.
  bool start(bool keep_address = false) {
    dir.write("smtp.py", smtp_script);
    std::filesystem::remove(dir.file("ready"));
    for (int attempt = 0; attempt < 40; attempt++) {
      if (!keep_address) address = "127.0.0." + std::to_string(2 + (getpid() + attempt * 7) % 250);
      pid = fork();
      if (pid == 0) {
        std::string log = dir.file("smtp.log");
        std::freopen(log.c_str(), "a", stderr);
        execl(python, python, dir.file("smtp.py").c_str(), address.c_str(), std::to_string(port).c_str(),
              dir.path.c_str(), static_cast<char*>(nullptr));
        _exit(99);
      }
      for (int waited = 0; waited < 10000; waited += 20) {
        if (std::filesystem::exists(dir.file("ready"))) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        usleep(20000);
      }
      stop();
    }
    return false;
  }
  void stop() {
    if (pid < 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < 5000; waited += 20) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    pid = -1;
  }
  ~smtp_server() { stop(); }
  std::string transcript() const { return read_file(dir.file("transcript.txt")); }
  std::string mail(int n) const { return read_file(dir.file("mail_" + std::to_string(n) + ".txt")); }
};

}  // namespace
