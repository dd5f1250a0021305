// plinco: switches, the head rewrite for news, the counter and the log.
#include "utils/plinco/plinco.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/argv.h"
#include "tests/support/tmpdir.h"

namespace {

// The fault that plinco_args returns is dropped here, so this suits only switch lines that are
// known to be accepted.
plinco_settings settings_of(std::vector<std::string> args) {
  std::vector<char*> argv = argv_of(args);
  plinco_settings s;
  plinco_args(int(argv.size()), argv.data(), &s);
  return s;
}

// The message of LF-ended lines in text.
void fill(plinco_message* m, const std::string& text) {
  // Each line is passed on without its line end. A final newline adds no extra empty line, a last
  // line without one is still taken, and empty text appends nothing.
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    plinco_append_line(m, text.data() + pos, end - pos);
    pos = end + 1;
  }
}

// The length comes from used and not from a closing zero byte.
std::string text_of(const plinco_message& m) { return std::string(m.data, m.used); }

// The value after -to is consumed but has no effect that is checked here. The log name is already
// settled once the switches are read: the group's dot becomes an underscore, giving
// local_test.log.
TEST(plinco_args, every_switch_and_its_value) {
  std::vector<std::string> args = {"plinco", "-dir", "/sp", "-group", "local.test", "-ap", "mod@x",
                                   "-admin", "admin@x", "-from", "gw@x", "-file", "msg.txt",
                                   "-to", "ignored"};
  std::vector<char*> argv = argv_of(args);
  plinco_settings s;
  EXPECT_EQ(plinco_args(int(argv.size()), argv.data(), &s).fault, "");
  EXPECT_TRUE(s.have_dir);
  EXPECT_EQ(s.dir, "/sp");
  EXPECT_EQ(s.group, "local.test");
  EXPECT_EQ(s.approved, "mod@x");
  EXPECT_EQ(s.admin, "admin@x");
  EXPECT_EQ(s.gateway_from, "gw@x");
  EXPECT_EQ(s.file, "msg.txt");
  EXPECT_FALSE(s.any);
  EXPECT_EQ(s.log_name, "/sp/local_test.log");
}

// The log names of the lines taken; the faults of those refused (a switch
// is matched whole: -directory and -adm are none of plinco's).
TEST(plinco_args, refused_lines_and_the_log_names) {
  // Each dot, plus or minus in a group name becomes one underscore, so alt.c++-x turns into
  // alt_c___x. The -any switch wins over a group for the log name, and with neither it is
  // plinco.log. A null log_name marks a refused line, for which only the fault is compared.
  struct Case {
    std::vector<std::string> args;
    const char* fault;
    const char* log_name;
  };
  std::vector<Case> cases = {
      {{"plinco", "-dir", "/s", "-g", "alt.c++-x"}, "", "/s/alt_c___x.log"},
      {{"plinco", "-dir", "/s", "-g", "a.b", "-any"}, "", "/s/anygroup.log"},
      {{"plinco", "-dir", "/s"}, "", "/s/plinco.log"},
      {{"plinco"}, "-dir DIR is needed", nullptr},
      {{"plinco", "-g", "a.b"}, "-dir DIR is needed", nullptr},
      {{"plinco", "-g", "a.b", "-dir"}, "-dir needs a value", nullptr},
      {{"plinco", "-directory", "/s"}, "unknown switch -directory", nullptr},
      {{"plinco", "-dir", "/s", "-adm", "a@x"}, "unknown switch -adm", nullptr},
      {{"plinco", "-dir", "/s", "stray"}, "unexpected word stray", nullptr},
  };
  for (Case& c : cases) {
    std::vector<char*> argv = argv_of(c.args);
    plinco_settings s;
    EXPECT_EQ(plinco_args(int(argv.size()), argv.data(), &s).fault, c.fault) << c.args.size();
    if (c.log_name) {
      EXPECT_EQ(s.log_name, c.log_name);
    }
  }
}

// The recipient is cut at its first line end, so "X: y" cannot become a head line of the article,
// and the part before the @ becomes the group. The log name stays anygroup.log although the group
// is now known.
TEST(plinco_args, the_envelope_gives_the_any_group_and_the_gateway_sender) {
  plinco_settings any = settings_of({"plinco", "-dir", "/s", "-any"});
  plinco_envelope(&any, "sender@x", "local.list@lists.example\r\nX: y", "hi");
  EXPECT_EQ(any.group, "local.list");
  EXPECT_EQ(any.log_name, "/s/anygroup.log");
  EXPECT_EQ(any.gateway_from, "sender@x");
  EXPECT_EQ(any.to, "local.list@lists.example");

  // Values given by switches take precedence over the envelope.
  plinco_settings set = settings_of({"plinco", "-dir", "/s", "-g", "a.b", "-from", "gw@x"});
  plinco_envelope(&set, "sender@x", "whatever@x", nullptr);
  EXPECT_EQ(set.group, "a.b");
  EXPECT_EQ(set.gateway_from, "gw@x");

  // With neither -from nor a sender, the gateway sender becomes a fixed text that tells the
  // administrator which switch to add.
  plinco_settings none = settings_of({"plinco", "-dir", "/s"});
  plinco_envelope(&none, nullptr, nullptr, nullptr);
  EXPECT_EQ(none.gateway_from, "add_from_switch_to_plinco");
}

TEST(plinco_read_input, a_dot_line_ends_standard_input_but_not_a_file) {
  temp_dir dir;
  std::string path = dir.write("msg", "Subject: s\r\n\r\nbody\r\n.\r\nafter\r\n");
  // The same file is read both ways, so only the from_stdin flag can account for the difference.
  // In both cases CR LF is reduced to a bare LF in the message.
  for (bool from_stdin : {true, false}) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    plinco_message m;
    plinco_read_input(f, from_stdin, &m);
    std::fclose(f);
    EXPECT_EQ(text_of(m), from_stdin ? "Subject: s\n\nbody\n" : "Subject: s\n\nbody\n.\nafter\n");
  }
}

// Rewriting turns LF line ends into CR LF and puts the new head lines just before the first empty
// line, in the order From, Newsgroups, Approved or administrator, X-Gateway-From. The sender's own
// Newsgroups line is replaced when a group is set and stays in place otherwise. A folded line
// shares the fate of the head line it continues. Without an empty line there is no place to
// insert, yet To and From are still dropped.
TEST(plinco_rewrite, the_head_is_rewritten_for_news) {
  temp_dir dir;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string in;
    std::string out;
  };
  std::vector<Case> cases = {
      {"group, sender and gateway lines go in before the empty line",
       {"-g", "local.test", "-admin", "news@x", "-from", "gw@x"},
       "Newsgroups: x\nFrom: Ann <a@x>\nSubject: hi\nMessage-ID: <1@x>\n\nbody\n",
       "Subject: hi\r\nMessage-ID: <1@x>\r\nFrom: Ann <a@x>\r\nNewsgroups: local.test\r\n"
       "X-Gateway-Administrator: news@x\r\nX-Gateway-From: gw@x\r\n\r\nbody\r\n"},
      {"mail routing lines go with their continuations",
       {"-g", "g"},
       "From sender Mon Jan  1\nReceived: by x\n\tfor y\n  more\nTo: list@x\nCc: a@x,\n b@x\n"
       "Posted: now\nRelay-Version: 1\nPosting-Version: 1\nDate-Received: now\nSubject: s\n"
       "X-Keep: k\n\tfolded\n\nb\n",
       "Subject: s\r\nX-Keep: k\r\n\tfolded\r\nNewsgroups: g\r\nX-Gateway-From: gw\r\n\r\nb\r\n"},
      {"only the gateway approves",
       {},
       "Approved: self@x\nNewsgroups: mod.group\nSubject: s\n\nb\n",
       "Newsgroups: mod.group\r\nSubject: s\r\nX-Gateway-From: gw\r\n\r\nb\r\n"},
      {"-ap approves, -admin does not",
       {"-ap", "mod@x"},
       "Approved: self@x\nSubject: s\n\nb\n",
       "Subject: s\r\nApproved: mod@x\r\nX-Gateway-From: gw\r\n\r\nb\r\n"},
      {"the body is the author's text, dot-stuffed",
       {"-g", "g"},
       "Subject: s\n\nTo: the readers\nFrom: me\nControl: none\nReceived: yes\n.\n.hidden\n\n",
       "Subject: s\r\nNewsgroups: g\r\nX-Gateway-From: gw\r\n\r\nTo: the readers\r\nFrom: me\r\n"
       "Control: none\r\nReceived: yes\r\n..\r\n..hidden\r\n\r\n"},
      {"no empty line: nothing is inserted",
       {"-g", "g"},
       "Subject: s\nTo: x\nFrom: y\n",
       "Subject: s\r\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"plinco", "-dir", dir.path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    plinco_settings s = settings_of(args);
    // This sender fills X-Gateway-From in every case that has no -from switch.
    plinco_envelope(&s, "gw", nullptr, nullptr);
    plinco_message m;
  fill(&m, c.in);
    EXPECT_EQ(plinco_rewrite(s, &m), 1) << c.what;
    EXPECT_EQ(text_of(m), c.out) << c.what;
  }
  // The sender y occurs only in the last case, so this line proves that From is noted for the log
  // even when the line itself is dropped and not put back.
  EXPECT_NE(read_file(dir.file("g.log")).find("Article from {y} subject {s} \n"), std::string::npos);
}

// The refusal must leave the message byte for byte as it was read, LF line ends included, because
// plinco_main goes on to keep the refused mail in a fail file.
TEST(plinco_rewrite, a_control_message_is_refused_and_left_as_it_was) {
  temp_dir dir;
  plinco_settings s = settings_of({"plinco", "-dir", dir.path, "-g", "g"});
  plinco_envelope(&s, "gw", nullptr, nullptr);
  std::string in = "Subject: cmsg\nControl: cancel <x@y>\n\nb\n";
  plinco_message m;
  fill(&m, in);
  EXPECT_EQ(plinco_rewrite(s, &m), 0);
  EXPECT_EQ(text_of(m), in);
  EXPECT_EQ(read_file(dir.file("g.log")), "Rejecting control message\n");
}

// The counter holds the last number used. From 4 the next is 5, but news_5.itm exists, so the
// article goes to news_6.itm and the counter is set to 6. The old file must not be overwritten.
TEST(plinco_save, the_counter_skips_files_already_there) {
  temp_dir dir;
  plinco_settings s = settings_of({"plinco", "-dir", dir.path, "-g", "g"});
  plinco_message m;
  fill(&m, "Subject: s");
  dir.write("upto.cnt", "4\n");
  dir.write("news_5.itm", "old");
  ASSERT_EQ(plinco_save_article(s, m), 1);
  EXPECT_EQ(read_file(dir.file("news_6.itm")), "Subject: s\n");
  EXPECT_EQ(read_file(dir.file("news_5.itm")), "old");
  EXPECT_EQ(read_file(dir.file("upto.cnt")), "6\n");
  // No file under the .new name may remain beside the finished article.
  EXPECT_FALSE(file_present(dir.file("news_6.new")));
  // Failed files share the counter.
  ASSERT_EQ(plinco_save_failed(s, m), 1);
  EXPECT_EQ(read_file(dir.file("fail_7.dud")), "Subject: s\n");
  EXPECT_EQ(read_file(dir.file("upto.cnt")), "7\n");
  // The name is logged before it is known to be free, so the skipped news_5.itm appears in the log
  // as well.
  EXPECT_EQ(read_file(dir.file("g.log")),
            "Saving article to file {" + dir.path + "/news_5.itm} \n" +
                "Saving article to file {" + dir.path + "/news_6.itm} \n" +
                "Saving failed article to file {" + dir.path + "/fail_7.dud} \n");
}

// A missing counter counts as 0, which makes the first file news_1.itm. A directory that does not
// exist is reported by a 0 result from both save calls.
TEST(plinco_save, a_missing_counter_starts_at_one_and_a_missing_dir_fails) {
  temp_dir dir;
  plinco_settings s = settings_of({"plinco", "-dir", dir.path});
  plinco_message m;
  fill(&m, "x");
  ASSERT_EQ(plinco_save_article(s, m), 1);
  EXPECT_TRUE(file_present(dir.file("news_1.itm")));
  plinco_settings gone = settings_of({"plinco", "-dir", dir.file("none")});
  EXPECT_EQ(plinco_save_article(gone, m), 0);
  EXPECT_EQ(plinco_save_failed(gone, m), 0);
}

// Six processes save 25 articles each, so numbers 1 to 150 must all exist and the counter must end
// at 150. If two writers took the same number, one file would be missing from that row.
TEST(plinco_save, deliveries_at_the_same_time_never_share_a_number) {
  temp_dir dir;
  plinco_settings s = settings_of({"plinco", "-dir", dir.path, "-g", "g"});
  constexpr int writers = 6, each = 25;
  std::vector<pid_t> pids;
  for (int w = 0; w < writers; w++) {
    pid_t pid = fork();
    // The child must leave through _exit: returning would run the parent's destructors and the
    // rest of the test program a second time. A failed save becomes exit status 1, which the
    // parent sees after waitpid.
    if (pid == 0) {
      plinco_message m;
      std::string text = "writer " + std::to_string(w);
      fill(&m, text);
      for (int i = 0; i < each; i++)
        if (!plinco_save_article(s, m)) _exit(1);
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  for (int n = 1; n <= writers * each; n++)
    EXPECT_TRUE(file_present(dir.file("news_" + std::to_string(n) + ".itm"))) << n;
  EXPECT_EQ(read_file(dir.file("upto.cnt")), std::to_string(writers * each) + "\n");
}

// plinco_main in a child with this environment and standard input.
int run_main(const temp_dir& dir, std::vector<std::string> args, const std::string& input,
             const char* to) {
  // The input goes through a real file, which stays in dir as stdin.txt and is written anew by
  // each run.
  std::string in = dir.write("stdin.txt", input);
  // Standard input, standard output and the environment are changed inside the child only, so one
  // run cannot affect the next or the test program. The codes 99 and 98 tell a failed redirection
  // apart from a result of plinco_main.
  return child_exit_code([&] {
    if (!std::freopen(in.c_str(), "rb", stdin)) return 99;
    if (!std::freopen("/dev/null", "w", stdout)) return 98;
    // A null recipient removes TO altogether, which is a different case from setting it to an
    // empty string.
    if (to)
      setenv("TO", to, 1);
    else
      unsetenv("TO");
    setenv("FROM", "sender@example.org", 1);
    std::vector<char*> argv = argv_of(args);
    return plinco_main(int(argv.size()), argv.data());
  });
}

TEST(plinco_main, the_recipient_names_the_group_only_when_it_is_one_plain_name) {
  temp_dir dir;
  std::string mail = "From: a@x\nSubject: s\n\nbody\n";
  EXPECT_EQ(run_main(dir, {"plinco", "-dir", dir.path, "-any"}, mail, "local.list@lists.x"), 0);
  EXPECT_NE(read_file(dir.file("news_1.itm")).find("\r\nNewsgroups: local.list\r\n"),
            std::string::npos);
  // A list of groups, a name with a space, an empty recipient and an empty name before the @ are
  // all refused. The exit status is still 0, because the mail has been kept in a fail file and
  // need not be delivered again.
  for (const char* to : {"a.b,c.d@x", "a b@x", "", "@x"}) {
    EXPECT_EQ(run_main(dir, {"plinco", "-dir", dir.path, "-any"}, mail, to), 0) << to;
  }
  EXPECT_EQ(run_main(dir, {"plinco", "-dir", dir.path, "-any"}, mail, nullptr), 0);
  // news_1.itm took number 1 and both kinds of file share the counter, so the four recipients
  // above and the missing one give fail_2.dud to fail_6.dud. Each holds the mail unchanged.
  for (int n = 2; n <= 6; n++)
    EXPECT_EQ(read_file(dir.file("fail_" + std::to_string(n) + ".dud")), mail) << n;
  std::string log = read_file(dir.file("anygroup.log"));
  EXPECT_NE(log.find("Rejecting message for group {a.b,c.d}\n"), std::string::npos);
  EXPECT_NE(log.find("Message processed successfully\n"), std::string::npos);
}

TEST(plinco_main, outcomes_are_in_the_log_and_the_exit_status) {
  temp_dir dir;
  std::vector<std::string> args = {"plinco", "-dir", dir.path, "-g", "g"};
  // Standard input ends at the dot line, so "lost" never reaches the article.
  EXPECT_EQ(run_main(dir, args, "Subject: s\n\nbody\n.\nlost\n", nullptr), 0);
  EXPECT_EQ(read_file(dir.file("news_1.itm")),
            "Subject: s\r\nNewsgroups: g\r\nX-Gateway-From: sender@example.org\r\n\r\nbody\r\n");
  EXPECT_EQ(run_main(dir, args, "Control: cancel <a@b>\n\n", nullptr), 0);
  EXPECT_TRUE(file_present(dir.file("fail_2.dud")));
  // Empty input also exits with 0, though the log calls it a fault and no fail file is named. An
  // input file that cannot be read, as in the next run, exits with 1.
  EXPECT_EQ(run_main(dir, args, "", nullptr), 0);
  EXPECT_EQ(run_main(dir, {"plinco", "-dir", dir.path, "-g", "g", "-file", dir.file("none")}, "",
                     nullptr),
            1);
  // The buffer is first sized for its first line plus 100 bytes.
  EXPECT_EQ(read_file(dir.file("g.log")),
            "Processing message\nRead article ok, got 17/110 bytes\n"
            "Article from {} subject {s} \n"
            "Saving article to file {" + dir.path + "/news_1.itm} \n"
            "Message processed successfully\n"
            "Processing message\nRead article ok, got 23/121 bytes\n"
            "Rejecting control message\n"
            "Saving failed article to file {" + dir.path + "/fail_2.dud} \n"
            "plinco exiting due to fault\n"
            "Processing message\nRead article ok, got 0/0 bytes\n"
            "plinco exiting due to fault\n"
            "Processing message\nFailed to read input file \n");
  // Nowhere to store the message: the mail system is asked to try again.
  chmod(dir.path.c_str(), 0500);
  // Mode 0500 stops new files from being created, but stdin.txt is already there from the earlier
  // runs and can still be rewritten.
  int status = run_main(dir, args, "Subject: s\n\nbody\n", nullptr);
  // The mode is restored before the check, so the directory can be cleaned up whatever the result.
  chmod(dir.path.c_str(), 0700);
  // Root is not held back by the permission bits, so the status means something only for other
  // users.
  if (geteuid() != 0) {
    EXPECT_EQ(status, PLINCO_TEMPFAIL);
  }
}

}  // namespace
