// A private dovecot for the login and mail tests. Header-only.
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

// dovecot serving pop3 only on 127.0.0.1 at a free port, the users of
// passwd (bob with the password "right" unless the test names others),
// maildirs in the test directory, no TLS.
struct dovecot_server {
  temp_dir dir;
  daemon_proc proc;
  int port = 0;
  std::string passwd = "bob:{PLAIN}right\n";
  std::string log() const { return read_file(dir.file("dovecot.log")); }
  // A mail into the user's Maildir, readable and writable by the mail
  // server's own user.
  void deliver(const std::string& user, const std::string& name, const std::string& text) {
    std::string box = dir.file("mail/" + user);
    for (const char* sub : {"new", "cur", "tmp"}) {
      std::filesystem::create_directories(box + "/" + sub);
      chmod((box + "/" + sub).c_str(), 0777);
    }
    chmod(box.c_str(), 0777);
    dir.write("mail/" + user + "/new/" + name, text);
    chmod(dir.file("mail/" + user + "/new/" + name).c_str(), 0666);
  }
  // Mails still in the user's Maildir.
  size_t left(const std::string& user) const {
    size_t n = 0;
    for (const char* sub : {"new", "cur"}) {
      std::string d = dir.file("mail/" + user + "/" + sub);
      if (!std::filesystem::exists(d)) continue;
      for (auto& e : std::filesystem::directory_iterator(d)) n += e.is_regular_file();
    }
    return n;
  }
  bool start() {
    int fd = tcp_listen_any(&port);
    if (fd < 0) return false;
    close(fd);
    chmod(dir.path.c_str(), 0755);
    std::filesystem::create_directories(dir.file("mail"));
    chmod(dir.file("mail").c_str(), 0777);
    dir.write("passwd", passwd);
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
