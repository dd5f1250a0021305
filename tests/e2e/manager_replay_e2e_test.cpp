// End-to-end: what a relay in the middle of kestrick's connection sees
// proves nothing afterwards. A relay records a kestrick session: its answer
// given again, on the connection the relay kept open, on a new connection
// from this host or from another address, with or without a new challenge,
// is refused. A relay that turns the word kestrick sends (status) into
// another (shutdown) holds an answer to nothing: the server refuses it and
// stays up. Every fcmd_login gives a new challenge of 128 bits; thousands
// never repeat.
//
// A manager key or password file that others may read is no secret: the
// server and jorsil do not start on one, naming the file and the chmod that
// mends it; loosened while the server runs, it proves nothing there and
// kestrick refuses it too. The logs (which hold every reader command with
// LOG_NNTP), the log directory and the server's records of readers
// (postip.dat, junkrecord.dat) are for the news user alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/manager_key.h"
#include "tests/e2e/client_net.h"
#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/program_run.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string KEY = "5f4dcc3b5aa765d61d8327deb882cf995f4dcc3b5aa765d61d8327deb882cf99";
const std::string refused =
    "481 Cannot access kestrick.pass, check torva.conf and file protections \r\n" + manager_done;

// One connection relayed between a client and the server: what the client
// sent, line by line, is recorded, and each line passes through rewrite on
// its way (a relay that changes what it carries, or drops a line as ""). A
// relay that keeps the server's end ends the client's once the manager's
// answer is complete, and holds the connection to the server, which never
// saw the client's quit, for later use.
struct relay {
  int listener = -1;
  int port = 0;
  int server_port = 0;
  std::function<std::string(const std::string&)> rewrite = [](const std::string& line) { return line; };
  bool keep_server = false;
  int held = -1;         // the server's end, kept
  std::string recorded;  // what the client sent, as it sent it
  std::thread thread;

  explicit relay(int to) : server_port(to) { listener = tcp_listen_any(&port); }
  void begin() {
    thread = std::thread([this] { carry(); });
  }
  // Waits for the relayed connection to end (or for none to come).
  void finish() {
    shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
  ~relay() {
    finish();
    close(listener);
    if (held >= 0) close(held);
  }

  void carry() {
    int client = accept_within(listener, 30000);
    if (client < 0) return;
    int server = tcp_connect(server_port);
    if (server < 0) {
      close(client);
      return;
    }
    std::string pending, answered;
    bool client_open = true;
    for (;;) {
      pollfd fds[2] = {{server, POLLIN, 0}, {client, short(client_open ? POLLIN : 0), 0}};
      if (poll(fds, 2, 30000) <= 0) break;
      char buf[4096];
      if (fds[0].revents) {
        ssize_t n = read(server, buf, sizeof buf);
        if (n <= 0) break;
        tcp_send(client, std::string(buf, size_t(n)));
        answered.append(buf, size_t(n));
        if (keep_server && answered.find(manager_done) != std::string::npos) {
          held = server;
          close(client);
          return;
        }
      }
      if (client_open && fds[1].revents) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) {
          client_open = false;
          shutdown(server, SHUT_WR);
          continue;
        }
        recorded.append(buf, size_t(n));
        pending.append(buf, size_t(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
          tcp_send(server, rewrite(pending.substr(0, end + 1)));
          pending.erase(0, end + 1);
        }
      }
    }
    close(server);
    close(client);
  }
};

// The lines of the text (each with its line end).
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end + 1 - at));
  return lines;
}

int mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A server with the key and the password in place (for their owner alone),
// and kestrick's own torva.conf that reaches it through a port of choice.
struct manager_host : torva_server {
  void begin(const std::string& extra = "") {
    configure("127.0.0.0/8:rp:::*\n", "DEBUG_ROTATE 100000000\n" + extra);
    dir.write_private("work/kestrick.pass", manager_password + "\n");
    dir.write_private("work/manager.key", KEY);
    dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
    start();
    int fd = connect();
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::string client_conf(int to) {
    // MYNAME with a port names the server outright: kestrick takes that
    // port, not the server's socket in the work area.
    return dir.write("client.conf", "MYNAME 127.0.0.1:" + std::to_string(to) + "\nWORKAREA " +
                                        dir.file("work") + "\nLOGDIR " + dir.file("work") + "\n");
  }
  kestrick_result kestrick(int to, std::vector<std::string> words) {
    temp_dir elsewhere;
    words.insert(words.begin(), {"-c", client_conf(to)});
    return kestrick_run(elsewhere, words);
  }
  // A connection from the address with its greeting read; -1 when none.
  int from(const std::string& address) {
    int fd = connect_from(address, "127.0.0.1", port);
    if (fd >= 0 && tcp_read_line(fd, reply_wait_ms).substr(0, 1) != "2") {
      close(fd);
      return -1;
    }
    return fd;
  }
  // The whole log: the server stops and writes it out.
  std::string final_log() {
    EXPECT_TRUE(stop());
    return log();
  }
  bool alive() {
    int fd = from("127.0.0.1");
    if (fd < 0) return false;
    bool ok = ask(fd, "DATE\r\n").substr(0, 4) == "111 ";
    close(fd);
    return ok;
  }
};

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// What kestrick sent through the relay, with the answer the server gave:
// fcmd_login, one fcmd line with its answer, quit.
struct recorded_session {
  kestrick_result result;
  std::string fcmd;  // the fcmd line as the client sent it
};

// With held, the relay keeps the connection to the server (its descriptor
// in *held, -1 when none) and never passes the client's quit on.
recorded_session record(manager_host& s, const std::string& word,
                        std::function<std::string(const std::string&)> rewrite = nullptr,
                        int* held = nullptr) {
  relay r(s.port);
  EXPECT_GE(r.listener, 0);
  if (rewrite) r.rewrite = rewrite;
  if (held) {
    r.keep_server = true;
    r.rewrite = [](const std::string& line) { return line == "quit\r\n" ? std::string() : line; };
  }
  r.begin();
  recorded_session session;
  session.result = s.kestrick(r.port, {word});
  r.finish();
  if (held) {
    *held = r.held;
    r.held = -1;
  }
  std::vector<std::string> lines = lines_of(r.recorded);
  EXPECT_EQ(lines.size(), 3u) << r.recorded;
  if (lines.size() == 3) {
    EXPECT_EQ(lines[0], "fcmd_login\r\n");
    EXPECT_EQ(lines[2], "quit\r\n");
    session.fcmd = lines[1];
  }
  return session;
}

TEST(manager_replay_e2e, a_recorded_kestrick_answer_is_refused_on_a_new_connection) {
  manager_host s;
  s.begin();
  recorded_session session = record(s, "status");
  ASSERT_EQ(session.result.status, 0) << session.result.out << session.result.err;
  EXPECT_NE(session.result.out.find("History: "), std::string::npos) << session.result.out;
  ASSERT_EQ(session.fcmd.substr(0, 5), "fcmd ");
  EXPECT_EQ(session.fcmd.find(KEY), std::string::npos);

  // Given again: before a challenge, after one, after many, from this host
  // and from another network; every time refused.
  for (const char* address : {"127.0.0.1", "127.0.5.5"}) {
    SCOPED_TRACE(address);
    int fd = s.from(address);
    ASSERT_GE(fd, 0);
    tcp_send(fd, session.fcmd);
    EXPECT_EQ(manager_answer(fd), refused);
    close(fd);
    for (int i = 0; i < 3; i++) {
      fd = s.from(address);
      ASSERT_GE(fd, 0);
      for (int round = 0; round < 3; round++) {
        std::string challenge = ask(fd, "fcmd_login\r\n");
        ASSERT_EQ(challenge.substr(0, 4), "388 ") << challenge;
      }
      tcp_send(fd, session.fcmd);
      EXPECT_EQ(manager_answer(fd), refused);
      close(fd);
    }
  }
  // kestrick itself still gets in: the key is not locked out by the tries.
  EXPECT_EQ(s.kestrick(s.port, {"status"}).status, 0);
  std::string log = s.final_log();
  EXPECT_EQ(count_of(log, "Manager logged in using the manager key"), 2u) << log;
  EXPECT_EQ(log.find(KEY), std::string::npos);
}

// A relay that keeps kestrick's connection open to the server once
// kestrick has its answer (its quit never passed on) gives the recorded
// line again there: refused, as it is, with shutdown for status, and after
// a new challenge; the server lives on.
TEST(manager_replay_e2e, a_relay_holding_the_connection_cannot_give_the_answer_again) {
  manager_host s;
  s.begin();
  int held = -1;
  recorded_session session = record(s, "status", nullptr, &held);
  ASSERT_EQ(session.result.status, 0) << session.result.out << session.result.err;
  ASSERT_GE(held, 0);
  std::string shutdown_line = session.fcmd;
  size_t at = shutdown_line.rfind(" status ");
  ASSERT_NE(at, std::string::npos) << session.fcmd;
  shutdown_line.replace(at, 8, " shutdown ");
  for (const std::string& line : {session.fcmd, shutdown_line, session.fcmd}) {
    tcp_send(held, line);
    EXPECT_EQ(manager_answer(held), refused) << line;
  }
  EXPECT_EQ(ask(held, "fcmd_login\r\n").substr(0, 4), "388 ");
  tcp_send(held, session.fcmd);
  EXPECT_EQ(manager_answer(held), refused);
  close(held);
  EXPECT_TRUE(s.alive());
  std::string log = s.final_log();
  EXPECT_EQ(count_of(log, "Manager logged in using the manager key"), 1u) << log;
  EXPECT_EQ(log.find("Exit command"), std::string::npos) << log;
}

// The answer covers the words: the relay that turns status into shutdown
// carries a line that proves nothing, and the server lives on. The same
// relay passing the line as it is lets it through.
TEST(manager_replay_e2e, a_relay_cannot_turn_status_into_shutdown) {
  manager_host s;
  s.begin();
  auto to_shutdown = [](const std::string& line) {
    size_t at = line.rfind(" status ");
    return line.rfind("fcmd ", 0) == 0 && at != std::string::npos
               ? line.substr(0, at) + " shutdown " + line.substr(at + 8)
               : line;
  };
  recorded_session session = record(s, "status", to_shutdown);
  EXPECT_EQ(session.result.status, 1) << session.result.out << session.result.err;
  EXPECT_NE(session.result.out.find("481 Cannot access kestrick.pass"), std::string::npos)
      << session.result.out;
  EXPECT_TRUE(s.alive());
  // An argument added on the way is refused the same way.
  auto with_argument = [](const std::string& line) {
    return line.rfind("fcmd ", 0) == 0 ? line.substr(0, line.size() - 2) + "now \r\n" : line;
  };
  session = record(s, "status", with_argument);
  EXPECT_EQ(session.result.status, 1) << session.result.out;
  session = record(s, "status");
  EXPECT_EQ(session.result.status, 0) << session.result.out << session.result.err;
  EXPECT_TRUE(s.alive());
  std::string log = s.final_log();
  EXPECT_EQ(log.find("Exit command"), std::string::npos) << log;
  EXPECT_NE(log.find("ncmd: Password failure {XXXXX}"), std::string::npos) << log;
}

// 2000 challenges over 400 connections: each 32 lower-case hex digits, none
// twice.
TEST(manager_replay_e2e, every_challenge_is_new_and_128_bits) {
  manager_host s;
  s.begin();
  std::set<std::string> seen;
  for (int c = 0; c < 400; c++) {
    int fd = s.from("127.0.0.1");
    ASSERT_GE(fd, 0);
    tcp_send(fd, std::string("fcmd_login\r\n") + "fcmd_login\r\n" + "fcmd_login\r\n" + "fcmd_login\r\n" +
                     "fcmd_login\r\n");
    for (int i = 0; i < 5; i++) {
      std::string line = tcp_read_line(fd, reply_wait_ms);
      ASSERT_EQ(line.size(), 4 + 32 + std::string(" is hash code\r\n").size()) << line;
      ASSERT_EQ(line.substr(0, 4), "388 ");
      ASSERT_EQ(line.substr(36), " is hash code\r\n");
      std::string challenge = line.substr(4, 32);
      ASSERT_EQ(challenge.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
      seen.insert(challenge);
    }
    close(fd);
  }
  EXPECT_EQ(seen.size(), 2000u);
}


// A password file that group or others may read or write stops the start
// of the server and of jorsil, which name the file and the chmod that mends
// it and leave the file as it is; mended, the server starts. A loose key
// file stops nothing: the server puts a new key in its place, so a copy
// taken while it was open proves nothing, and kestrick gets in with the new
// one.
TEST(manager_replay_e2e, a_secret_file_open_to_others_stops_the_start) {
  struct Case {
    const char* file;
    int mode;
  } cases[] = {
      {"manager.key", 0644}, {"manager.key", 0640}, {"manager.key", 0660},
      {"kestrick.pass", 0644}, {"kestrick.pass", 0640}, {"kestrick.pass", 0606},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.mode));
    manager_host s;
    s.configure("127.0.0.1:rp:::*\n");
    s.dir.write_private("work/kestrick.pass", manager_password + "\n");
    s.dir.write_private("work/manager.key", KEY);
    std::string path = s.dir.file(std::string("work/") + c.file);
    std::string before = read_file(path);
    ASSERT_EQ(chmod(path.c_str(), mode_t(c.mode)), 0);

    if (std::string(c.file) == "manager.key") {
      s.start();
      int fd = s.from("127.0.0.1");
      ASSERT_GE(fd, 0);
      std::string key = read_file(path);
      EXPECT_EQ(key.size(), 64u);
      EXPECT_NE(key, KEY);
      EXPECT_EQ(mode_of(path), 0600);
      EXPECT_EQ(manager_fcmd(fd, "help", 10000, KEY), refused);
      close(fd);
      EXPECT_EQ(s.kestrick(s.port, {"status"}).status, 0);
      std::string log = s.final_log();
      EXPECT_NE(log.find(path + " was open to others"), std::string::npos) << log;
      EXPECT_EQ(log.find(KEY), std::string::npos);
      EXPECT_EQ(log.find(key), std::string::npos);
      continue;
    }
    const std::string why = path + " may be read or written by others than its owner";
    const std::string mend = "chmod 600 " + path;
    s.start();
    ASSERT_TRUE(s.wait_exit(60000));
    EXPECT_EQ(s.exit_code, 1);
    std::string err = read_file(s.dir.file("stderr.txt"));
    EXPECT_NE(err.find("torva: not started: " + why), std::string::npos) << err;
    EXPECT_NE(err.find(mend), std::string::npos) << err;

    program_result j = program_run(s.dir, JORSIL_BIN, {}, 20000);
    EXPECT_EQ(j.status, 1) << j.out << j.err;
    EXPECT_NE(j.err.find("jorsil: not started: " + why), std::string::npos) << j.err;
    EXPECT_NE(j.err.find(mend), std::string::npos) << j.err;
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(mode_of(path), c.mode);

    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    s.start();
    int fd = s.connect();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
    close(fd);
    ASSERT_TRUE(s.stop());
  }
}

// A connection a second and a bit after the lines before it: wrong
// passwords within a second hold the next ones back, unlooked at.
int later_from(manager_host& s) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  return s.from("127.0.0.1");
}

// Loosened while the server runs, the key is over: the server's next look
// at it puts a new key in its place, so the key as it was (a copy another
// user may have taken) proves nothing there in any form, and the mend the
// old README gave, chmod 600, brings it back neither; kestrick gets in with
// the new key. Removed, the key is made anew. A key the server cannot have
// at all is the file its refusal names. The password file loosened is
// refused, and the setting does not stand in for it; mended, it serves
// again.
TEST(manager_replay_e2e, a_secret_file_loosened_at_run_time_proves_nothing) {
  manager_host s;
  s.begin("MANAGER_PASSWORD Setting77\n");
  const std::string ok_start = "100 Legal manager commands\r\n";
  std::string key_path = s.dir.file("work/manager.key");
  std::string pass_path = s.dir.file("work/kestrick.pass");

  ASSERT_EQ(chmod(key_path.c_str(), 0644), 0);
  int fd = s.from("127.0.0.1");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(manager_fcmd(fd, "help", 10000, KEY), refused);
  std::string fresh = read_file(key_path);
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_NE(fresh, KEY);
  EXPECT_EQ(mode_of(key_path), 0600);
  ASSERT_EQ(chmod(key_path.c_str(), 0600), 0);
  std::string challenge = ask(fd, "fcmd_login\r\n").substr(4, 32);
  EXPECT_EQ(manager_fcmd(fd, "help", 10000, manager_answer(KEY, manager_purpose::word, challenge, "help")), refused);
  // The links take the key alone: refused too.
  tcp_send(fd, "xtslave " + KEY + " xhit misc.test\r\n");
  close(fd);
  kestrick_result k = s.kestrick(s.port, {"status"});
  EXPECT_EQ(k.status, 0) << k.out << k.err;
  // The new key, as it is, is the key (a second later, when no bound of a
  // second holds it back after the wrong ones).
  fd = later_from(s);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(manager_fcmd(fd, "help", 10000, fresh).rfind(ok_start, 0) == 0);
  close(fd);

  // A copy taken of the new one, loosened again, removed by the
  // administrator: whichever comes first, the copy is worthless.
  ASSERT_EQ(chmod(key_path.c_str(), 0640), 0);
  ASSERT_EQ(unlink(key_path.c_str()), 0);
  EXPECT_EQ(s.kestrick(s.port, {"status"}).status, 0);
  // (Wrong passwords from addresses of their own: 127.0.0.1 must stay
  // clear for the password's turn below.)
  fd = s.from("127.0.5.1");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(manager_fcmd(fd, "help", 10000, fresh), refused);
  close(fd);
  std::string made = read_file(key_path);
  EXPECT_EQ(made.size(), 64u);
  EXPECT_NE(made, fresh);

  // No key to be had: the refusal names the key file.
  ASSERT_EQ(unlink(key_path.c_str()), 0);
  ASSERT_EQ(mkdir(key_path.c_str(), 0700), 0);
  fd = s.from("127.0.6.1");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(manager_fcmd(fd, "help", 10000, made),
            "481 Cannot access manager.key, check torva.conf and file protections \r\n" + manager_done);
  close(fd);
  ASSERT_EQ(rmdir(key_path.c_str()), 0);
  s.dir.write_private("work/manager.key", KEY);

  ASSERT_EQ(chmod(pass_path.c_str(), 0640), 0);
  fd = later_from(s);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(manager_fcmd(fd, "help"), refused);
  EXPECT_EQ(manager_fcmd(fd, "help", 10000, "Setting77"), refused);
  close(fd);
  // kestrick proves the key, which is fine.
  EXPECT_EQ(s.kestrick(s.port, {"status"}).status, 0);
  ASSERT_EQ(chmod(pass_path.c_str(), 0600), 0);
  fd = later_from(s);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(manager_fcmd(fd, "help").rfind(ok_start, 0) == 0);
  close(fd);

  std::string log = s.final_log();
  EXPECT_NE(log.find(key_path + " was open to others (mode 0644): a copy may have been taken"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("chmod 600 " + pass_path), std::string::npos) << log;
  EXPECT_EQ(log.find(KEY), std::string::npos);
  EXPECT_EQ(log.find(fresh), std::string::npos);
  EXPECT_EQ(log.find(manager_password), std::string::npos);
  EXPECT_EQ(read_file(key_path), KEY);
}

// The log directory, the logs (LOG_NNTP puts every reader command in
// them), the channel traces and what the server keeps of readers are for
// the news user alone, whatever the umask; files an older run left open to
// others are narrowed, and the server's own secrets are made 0600.
TEST(manager_replay_e2e, logs_and_reader_records_are_for_the_news_user_alone) {
  mode_t old_mask = umask(022);
  torva_server s;
  s.configure("127.0.0.1:rp:::*\n", "LOG_NNTP true\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.dir.write("work/postip.dat", "");
  ASSERT_EQ(chmod(s.dir.file("work/postip.dat").c_str(), 0644), 0);
  ASSERT_EQ(chmod(s.dir.file("log").c_str(), 0755), 0);
  s.start();
  int fd = s.connect();
  umask(old_mask);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
  EXPECT_EQ(ask(fd, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  EXPECT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  EXPECT_EQ(ask(fd, "From: a reader <r@example.org>\r\nNewsgroups: misc.test\r\nSubject: private\r\n\r\n"
                    "body\r\n.\r\n"),
            "240 article posted ok\r\n");
  // A line that never ends is kept whole in junkrecord.dat.
  tcp_send(fd, std::string(29996, 'x'));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(ask(fd, "\r\nDATE\r\n").substr(0, 4), "111 ");
  EXPECT_TRUE(eventually([&] { return file_present(s.dir.file("work/junkrecord.dat")); }));
  close(fd);
  fd = s.connect();
  ASSERT_GE(fd, 0);
  manager_fcmd(fd, "log 1");
  close(fd);
  ASSERT_TRUE(s.stop());

  EXPECT_EQ(mode_of(s.dir.file("log")), 0700);
  EXPECT_NE(s.log().find("GROUP misc.test"), std::string::npos) << s.log();
  std::vector<std::string> private_files = {"log/torva.log", "work/postip.dat", "work/junkrecord.dat",
                                            "work/manager.key", "work/kestrick.pass"};
  for (const char* name : {"log/torva.in", "log/torva.out", "log/post.log", "log/post.rec"})
    if (file_present(s.dir.file(name))) private_files.push_back(name);
  for (const auto& entry : std::filesystem::directory_iterator(s.dir.file("log")))
    if (entry.path().filename().string().rfind("chan_", 0) == 0)
      private_files.push_back("log/" + entry.path().filename().string());
  for (const std::string& name : private_files) EXPECT_EQ(mode_of(s.dir.file(name)), 0600) << name;
}

}  // namespace
