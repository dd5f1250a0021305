// The manager's file viewers: the areas and their paths, the configuration
// file by name, names that would leave their directory, the "." line, the
// line limits, and the tail of the main log.
#include "server/file_show.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lib/config.h"
#include "lib/log.h"
#include "lib/manager_password.h"
#include "tests/nntp/ncmd_fixture.h"

namespace {

struct file_show_test : ncmd_test {
  void SetUp() override { setup("127.0.0.1:rp:::*\n", "misc.test 0 1 y\n"); }

  std::string show(const std::string& area_name) {
    file_show(ch, area_name.c_str());
    return drain();
  }
};

TEST_F(file_show_test, areas_name_their_directories) {
  dir.write("t_CONFIG/note.txt", "config line\n");
  dir.write("t_WORKAREA/note.txt", "work line\n");
  std::string log_note = log_path("note.txt");
  FILE* f = std::fopen(log_note.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("log line\n.\nlast", f);
  std::fclose(f);
  struct Case {
    std::string area_name;
    std::string answer;
  };
  const Case cases[] = {
      {"note.txt", "config line\r\n.\r\n"},
      {"config:note.txt", "config line\r\n.\r\n"},
      {"workarea:note.txt", "work line\r\n.\r\n"},
      {"WorkArea:note.txt", "work line\r\n.\r\n"},
      {"log:note.txt", "log line\r\n..\r\nlast\r\n.\r\n"},
      {"other:note.txt", "500 Could not read none\r\n"},
      {"config:missing.txt", "500 Could not read " + dir.file("t_CONFIG/missing.txt") + "\r\n"},
      // Names that would leave their directory.
      {"config:../torva.conf", "500 Could not read " + dir.file("t_CONFIG/../torva.conf") + "\r\n"},
      {"workarea:sub/note.txt", "500 Could not read " + dir.file("t_WORKAREA/sub/note.txt") + "\r\n"},
      {"..\\torva.conf", "500 Could not read " + dir.file("t_CONFIG/..\\torva.conf") + "\r\n"},
      {"workarea:..", "500 Could not read " + dir.file("t_WORKAREA/..") + "\r\n"},
      // Hidden files are not shown either.
      {"workarea:.hidden", "500 Could not read " + dir.file("t_WORKAREA/.hidden") + "\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(c.area_name), c.answer) << c.area_name;
}

// torva.conf is the configuration file itself, whatever the area.
TEST_F(file_show_test, torva_conf_is_the_configuration_file) {
  std::string text = show("log:torva.conf");
  EXPECT_NE(text.find("WORKAREA " + dir.file("t_WORKAREA") + "\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 3), ".\r\n");
}

TEST_F(file_show_test, long_files_and_lines_are_cut) {
  std::string many;
  for (int i = 0; i < 2500; i++) many += "line " + std::to_string(i) + "\n";
  dir.write("t_CONFIG/many.txt", many);
  std::string text = show("many.txt");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);
  EXPECT_NE(text.find("line 1999\r\n.\r\n"), std::string::npos);

  dir.write("t_CONFIG/wide.txt", std::string(1000, 'w') + "\nnext\n");
  EXPECT_EQ(show("wide.txt"),
            std::string(590, 'w') + "\r\n" + std::string(410, 'w') + "\r\nnext\r\n.\r\n");
}

// Files that hold passwords are shown with every password as XXXXX, the
// rest of each line as it is: the settings of torva.conf (in any file, a
// backup copy or a commented-out line too), the manager password file, the
// password fields of access.conf and users.dat and the pass values of
// getmail.conf.
TEST_F(file_show_test, passwords_are_masked) {
  struct Case {
    std::string name;  // in the config directory unless it names an area
    std::string text;
    std::string shown;
  };
  const std::string groups(700, 'g');  // puts the password past the first piece
  const Case cases[] = {
      {"settings.txt",
       "NNTP_USER feeder\nNNTP_PASS Up5tream!\n  nntp_pass\tlower case key\n"
       "#MANAGER_PASSWORD OldFallback\nAUTH_RADIUS_SECRET rad sec\nRAS_PASSWORD dial\n"
       "FPASSWORD obsolete\nMYNAME news.example.org\nNNTP_PASS\n",
       "NNTP_USER feeder\r\nNNTP_PASS XXXXX\r\n  nntp_pass\tXXXXX\r\n"
       "#MANAGER_PASSWORD XXXXX\r\nAUTH_RADIUS_SECRET XXXXX\r\nRAS_PASSWORD XXXXX\r\n"
       "FPASSWORD XXXXX\r\nMYNAME news.example.org\r\nNNTP_PASS\r\n.\r\n"},
      {"upstreams.conf",
       "NNTP_FEEDER news.up.example rec.*,comp.* fred Fr3dPw\nnntp_suck2 up2 * u2 P2 extra\n"
       "NNTP_SUCK20 up20 *\n",
       "NNTP_FEEDER news.up.example rec.*,comp.* fred XXXXX\r\nnntp_suck2 up2 * u2 XXXXX\r\n"
       "NNTP_SUCK20 up20 *\r\n.\r\n"},
      {"torva.conf.bak", "NNTP_SUCK3 up3 " + groups + " user3 Pw3\n",
       "NNTP_SUCK3 up3 " + groups.substr(0, 590 - 15) + "\r\n" + groups.substr(590 - 15) +
           " user3 XXXXX\r\n.\r\n"},
      {"workarea:kestrick.pass", "S3cretManager 2nd word\n", "XXXXX\r\n.\r\n"},
      {"access.conf",
       "# host:perms:user:password:groups\n127.0.0.1:rp:::*\n*:rp:bob:B0bPw:*:con=2\n"
       "10.0.0.0/8:r:$lookup$:*:*\n",
       "# host:perms:user:XXXXX:groups\r\n127.0.0.1:rp:::*\r\n*:rp:bob:XXXXX:*:con=2\r\n"
       "10.0.0.0/8:r:$lookup$:XXXXX:*\r\n.\r\n"},
      {"users.dat.old", "alice:$1abc.def:none:*:*:staff\ncarol::none:*:*:x\n",
       "alice:XXXXX:none:*:*:staff\r\ncarol::none:*:*:x\r\n.\r\n"},
      {"getmail.conf",
       "get pop = mail.example user = news pass = \"two words\\\" here\" group = local.mail\n"
       "get pop=m2 user=u2 pass=Pw2 group=g2 todot\n# no rule pass\n",
       "get pop = mail.example user = news pass = XXXXX group = local.mail\r\n"
       "get pop=m2 user=u2 pass=XXXXX group=g2 todot\r\n# no rule pass\r\n.\r\n"},
      {"workarea:torvaweb.ini", "newshost localhost\nkestrick_pass WebPw\n",
       "newshost localhost\r\nkestrick_pass XXXXX\r\n.\r\n"},
  };
  for (const Case& c : cases) {
    std::string file = c.name;
    std::string area = "t_CONFIG/";
    if (file.rfind("workarea:", 0) == 0) {
      area = "t_WORKAREA/";
      file = file.substr(9);
    }
    dir.write(area + file, c.text);
    EXPECT_EQ(show(c.name), c.shown) << c.name;
  }
}

// The configuration file itself and the manager password file of the
// running server.
TEST_F(file_show_test, the_servers_own_password_files_are_masked) {
  std::string conf = read_file(config_file_name());
  dir.write("torva.conf.new", conf + "NNTP_PASS Up5tream!\nMANAGER_PASSWORD Fallb4ck\n");
  std::rename(dir.file("torva.conf.new").c_str(), config_file_name());
  ASSERT_EQ(manager_password_set("M4nagerPw"), 1);
  std::string text = show("torva.conf") + show("workarea:kestrick.pass");
  EXPECT_NE(text.find("NNTP_PASS XXXXX\r\nMANAGER_PASSWORD XXXXX\r\n"), std::string::npos)
      << text;
  for (const char* secret : {"Up5tream!", "Fallb4ck", "M4nagerPw"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The tail starts after the first whole line of the span and ends with the
// last line written.
TEST_F(file_show_test, log_shows_the_tail_of_the_main_log) {
  for (int i = 0; i < 50; i++) imsg("tail test line %02d\n", i);
  log_tail_show(ch, "3");
  std::string tail = drain();
  EXPECT_NE(tail.find("tail test line 49\r\n.\r\n"), std::string::npos) << tail;
  EXPECT_EQ(tail.find("tail test line 45"), std::string::npos) << tail;
  EXPECT_LE(tail.size(), 180u + 3 * 3);
  // Every line shown is whole: it begins with the day of the month.
  for (size_t at = 0; at < tail.size() - 3; at = tail.find('\n', at) + 1)
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(tail[at]))) << tail.substr(at, 40);

  log_tail_show(ch, "");
  std::string longer = drain();
  EXPECT_NE(longer.find("tail test line 20"), std::string::npos) << longer;
  EXPECT_LE(longer.size(), 2000u + 40 * 3);
}

}  // namespace

namespace {

// The line limits of the tail: n + 100 lines from the last 60 x n bytes
// (2000 with no count), and a "." line goes out as "..".
TEST_F(file_show_test, log_tail_counts_its_lines_and_doubles_a_lone_dot) {
  struct Case {
    const char* count;
    size_t span;
    int lines;
  };
  const Case cases[] = {{"", 2000, 100}, {"0", 2000, 100}, {"50", 3000, 150}, {"1", 60, 29}};
  for (const Case& c : cases) {
    emsg_flush();
    // Two-byte lines, every other one a lone ".": more lines than any cap.
    FILE* f = std::fopen(log_path("torva.log"), "a");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 2000; i++) std::fputs(i % 2 ? ".\n" : "a\n", f);
    std::fclose(f);
    log_tail_show(ch, c.count);
    std::string tail = drain();
    ASSERT_GE(tail.size(), 3u) << c.count;
    ASSERT_EQ(tail.substr(tail.size() - 3), ".\r\n") << c.count;
    std::string body = tail.substr(0, tail.size() - 3);
    EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), c.lines) << c.count;
    // Every line is "a" or the doubled dot; the lines come from the span.
    for (size_t at = 0; at < body.size(); at = body.find('\n', at) + 1) {
      std::string line = body.substr(at, body.find('\n', at) - at);
      EXPECT_TRUE(line == "a\r" || line == "..\r") << c.count << " {" << line << "}";
    }
    EXPECT_NE(body.find("..\r\n"), std::string::npos) << c.count;
    // A two-byte line goes out as at most four.
    EXPECT_LE(body.size(), c.span * 2) << c.count;
  }
}

}  // namespace
