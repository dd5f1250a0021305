// End-to-end: every program takes exactly its own switches. --help and -h
// print the usage on standard output and end with 0; any other line (an
// unknown switch, one that only begins like a known one, a missing value,
// a word too many) is refused with the fault and the usage on standard
// error and status 2. Either way nothing starts: no log, no password file,
// no socket, no spool. A -p descriptor that is no listening socket is
// refused the same way, and one that is is served.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/program_run.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// A server directory as the README lays it out, ready for any program to
// start in.
void lay_out(temp_dir& dir) {
  for (const char* d : {"conf", "work", "log", "history", "spool"})
    std::filesystem::create_directories(dir.file(d));
  dir.write("torva.conf",
            "CONFIG conf\nWORKAREA work\nLOGDIR log\nHISTORY history\nSPOOL spool\n"
            "MYNAME 127.0.0.1\nBIND_IN 127.0.0.1\nNODNS true\nSLAVE_N 2\nPORT " +
                std::to_string(tcp_free_port()) + "\n");
  dir.write("conf/access.conf", "127.0.0.1:rp:::*\n");
  dir.write("conf/newsfeeds.conf", "site me\n  groups *\n");
  dir.write_private("work/kestrick.pass", "Pass0word\n");
  dir.write("article", "Subject: s\n\nbody\n");
}

// Every file and directory under the directory, but the run's own output.
std::set<std::string> tree(const temp_dir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path)) {
    std::string name = e.path().lexically_relative(dir.path).string();
    if (name != "program.out" && name != "program.err") names.insert(name);
  }
  return names;
}

struct Case {
  const char* program;  // the binary
  const char* name;     // as it names itself
  std::vector<std::string> args;
  const char* fault;    // "" for a request for the usage
};

TEST(switches_e2e, help_prints_the_usage_and_anything_else_is_refused_before_a_start) {
  const Case cases[] = {
      {TORVA_BIN, "torva", {"--help"}, ""},
      {TORVA_BIN, "torva", {"-h"}, ""},
      {TORVA_BIN, "torva", {"-version"}, "unknown switch -version"},
      {TORVA_BIN, "torva", {"-stop"}, "unknown switch -stop"},
      {TORVA_BIN, "torva", {"-port", "26533"}, "unknown switch -port"},
      {TORVA_BIN, "torva", {"-t"}, "unknown switch -t"},
      {TORVA_BIN, "torva", {"-s"}, "-s needs a value"},
      {TORVA_BIN, "torva", {"-s", "one"}, "-s needs a number, not \"one\""},
      {TORVA_BIN, "torva", {"-p"}, "-p takes its number written on to it, as in -p5"},
      {TORVA_BIN, "torva", {"-p0"}, "-p0: descriptor 0 is not a listening socket"},
      {TORVA_BIN, "torva", {"-p77"}, "-p77: descriptor 77 is not a listening socket"},
      {TORVA_BIN, "torva", {"torva.conf", "extra"}, "unexpected word extra"},
      {TORVA_BIN, "torva", {"-s", "1", "-expire"}, "one switch at a time"},
      {JORSIL_BIN, "jorsil", {"--help"}, ""},
      {JORSIL_BIN, "jorsil", {"-res"}, "unknown switch -res"},
      {JORSIL_BIN, "jorsil", {"-port"}, "unknown switch -port"},
      {JORSIL_BIN, "jorsil", {"-p0"}, "-p0: descriptor 0 is not a listening socket"},
      {JORSIL_BIN, "jorsil", {"start"}, "unexpected word start"},
      {KESTRICK_BIN, "kestrick", {"-h"}, ""},
      {KESTRICK_BIN, "kestrick", {}, "a manager WORD is needed"},
      {KESTRICK_BIN, "kestrick", {"-stat", "status"}, "unknown switch -stat"},
      {KESTRICK_BIN, "kestrick", {"-adduser", "bob"}, "-adduser needs USER PASSWORD USERGROUPS"},
      {VORN_BIN, "vorn", {"--help"}, ""},
      {VORN_BIN, "vorn", {}, "a SITE is needed"},
      {VORN_BIN, "vorn", {"siteb", "sitec"}, "unexpected word sitec"},
      {VORN_BIN, "vorn", {"siteb", "-stream"}, "unknown switch -stream"},
      {VORN_BIN, "vorn", {"siteb", "-at", "0"}, "-at needs 2 values"},
      {VANDREL_BIN, "vandrel", {"--help"}, ""},
      {VANDREL_BIN, "vandrel", {}, "-dir DIR is needed"},
      {VANDREL_BIN, "vandrel", {"-dir", "spool", "-onc"}, "unknown switch -onc"},
      {PLINCO_BIN, "plinco", {"-h"}, ""},
      {PLINCO_BIN, "plinco", {}, "-dir DIR is needed"},
      {PLINCO_BIN, "plinco", {"-directory", "spool"}, "unknown switch -directory"},
      {WENSO_BIN, "wenso", {"--help"}, ""},
      {WENSO_BIN, "wenso", {}, "a FILE is needed"},
      {WENSO_BIN, "wenso", {"-x", "article"}, "unknown switch -x"},
  };
  for (const Case& c : cases) {
    std::string label = std::string(c.name) + " [" + (c.args.empty() ? "" : c.args[0]) + "]";
    SCOPED_TRACE(label);
    temp_dir dir;
    lay_out(dir);
    std::set<std::string> before = tree(dir);
    program_result r = program_run(dir, c.program, c.args, 20000);
    std::string usage = std::string("Usage: ") + c.name + " ";
    if (!*c.fault) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind(std::string(c.name) + ": " + c.fault + "\n" + usage, 0), 0u) << r.err;
    }
    // Lists every switch with its value, and no path of another system.
    std::string text = r.out + r.err;
    EXPECT_EQ(text.find("d:/"), std::string::npos) << text;
    EXPECT_EQ(text.find("args ["), std::string::npos) << text;
    EXPECT_EQ(tree(dir), before);
  }
}

// A listening socket handed in with -pN is the one served.
TEST(switches_e2e, torva_serves_the_listening_socket_given_with_p) {
  int port = 0;
  int listener = tcp_listen_any(&port);
  ASSERT_GE(listener, 0);
  torva_server s;
  s.configure("127.0.0.1:rp:::*\n");
  s.inherit.push_back({listener, 5});
  s.start({"-p5", s.conf_path()});
  close(listener);
  int fd = -1;
  for (int i = 0; i < 200 && fd < 0; i++) {
    fd = tcp_connect(port);
    if (fd < 0) usleep(50 * 1000);
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 4), "200 ");
  close(fd);
  ASSERT_TRUE(s.stop());
  EXPECT_NE(s.log().find("init: Using pre-opened channel 5"), std::string::npos);
}

}  // namespace
