// A private dovecot for the web reader's login tests. Header-only.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/e2e/client_net.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

// dovecot serving pop3 only on 127.0.0.1 at a free port, one user bob with
// the password "right", maildirs in the test directory, no TLS.
struct dovecot_server {
  temp_dir dir;
  daemon_proc proc;
  int port = 0;
  std::string log() const { return read_file(dir.file("dovecot.log")); }
  bool start() {
    int fd = tcp_listen_any(&port);
    if (fd < 0) return false;
    close(fd);
    chmod(dir.path.c_str(), 0755);
    std::filesystem::create_directories(dir.file("mail"));
    chmod(dir.file("mail").c_str(), 0777);
    dir.write("passwd", "bob:{PLAIN}right\n");
    chmod(dir.file("passwd").c_str(), 0644);
    dir.write("dovecot.conf",
              "base_dir = " + dir.file("run") + "\nstate_dir = " + dir.file("state") +
                  "\nlog_path = " + dir.file("dovecot.log") +
                  "\nprotocols = pop3\nlisten = 127.0.0.1\nssl = no\ndisable_plaintext_auth = no\n"
                  "auth_verbose = yes\nlogin_trusted_networks =\n"
                  "mail_location = maildir:" + dir.file("mail") + "/%u\n"
                  "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " + dir.file("passwd") + "\n}\n"
                  "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + dir.file("mail") +
                  "/%u\n}\n"
                  "service pop3-login {\n  inet_listener pop3 {\n    port = " + std::to_string(port) +
                  "\n  }\n}\n");
    proc.start({"/usr/sbin/dovecot", "-F", "-c", dir.file("dovecot.conf")}, dir.file("out.txt"));
    for (int i = 0; i < 600; i++) {
      int c = tcp_connect(port);
      if (c >= 0) {
        bool ok = tcp_read_line(c, 5000).rfind("+OK", 0) == 0;
        close(c);
        return ok;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};
