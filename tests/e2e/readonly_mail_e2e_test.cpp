// End-to-end: posts that readers make on a read-only server R (a second
// torva on the writer's files) to moderated groups. R cannot store; it
// leaves each post in a .rdr file, and the writer W takes it in its
// background pass. A post for a moderated group, alone or crossposted with
// an unmoderated one, is not stored: W mails it whole to the group's
// moderator through its SMTP feed (python3-aiosmtpd, run by the test on a
// loopback address of its own, port 25). A post W cannot mail stays in
// post.er for the administrator rather than vanish, as R already told its
// poster it was posted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/readonly_reader.h"
#include "tests/e2e/smtp_capture.h"
#include "tests/e2e/torva_server.h"
#include "tests/e2e/upstream_servers.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

#define NEED_MAIL_SERVER(m)                                                     \
  if (!aiosmtpd_present()) GTEST_SKIP() << "python3-aiosmtpd is not installed"; \
  ASSERT_TRUE((m).start()) << read_file((m).dir.file("smtp.log"))

// Dot-stuffed, as it travels and is kept.
const std::string body = "first line\r\n..a dotted line\r\nlast line\r\n";

// W with one plain and two moderated groups, the moderators named by
// group, and R beside it.
struct readonly_mail {
  torva_server w, r;

  // feeds: the newsfeeds.conf lines after "site me".
  void start(const std::string& feeds) {
    w.configure(open_rules, "READONLY_N 1\nMYNAME writer.test\n" + prompt_log);
    w.dir.write("work/active.dat",
                "TORVA V4.0\nt.plain 0 1 y c 0 30\nmod.ok 0 1 m c 0 30\nmod.two 0 1 m c 0 30\n");
    w.dir.write("conf/moderators.conf", "mod.*:%s@mods.test\n");
    w.dir.write("conf/newsfeeds.conf", "site me\n  groups *\n" + feeds);
    w.start();
    int fd = w.connect();
    ASSERT_GE(fd, 0);
    close(fd);
    readonly_reader_configure(r, w);
    r.start();
  }

  // A post through R; its reply.
  std::string post(const std::string& groups, const std::string& id) {
    int fd = r.connect();
    if (fd < 0) return "";
    tcp_read_line(fd, 5000);
    std::string reply = ask(fd, "POST\r\n");
    if (reply.rfind("340", 0) == 0) {
      tcp_send(fd, "From: Poster <p@poster.test>\r\nNewsgroups: " + groups + "\r\nSubject: about " +
                       id + "\r\nMessage-ID: " + id + "\r\n\r\n" + body + ".\r\n");
      reply = tcp_read_line(fd, 10000);
    }
    close(fd);
    return reply;
  }

  // The post files still in W's work area.
  int rdr_files() const {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(w.dir.file("work"))) {
      std::string name = e.path().filename().string();
      if (name.rfind("post", 0) == 0 && (name.ends_with(".rdr") || name.ends_with(".do"))) n++;
    }
    return n;
  }
};

const std::string posted = "240 article posted ok, wait 3 minutes for it to appear\r\n";

TEST(readonly_mail_e2e, moderated_posts_from_a_read_only_server_are_mailed_whole_and_not_stored) {
  smtp_server m;
  NEED_MAIL_SERVER(m);
  readonly_mail s;
  s.start("site " + m.address + "\n  groups no.such.group\n  smtp\n");
  ASSERT_EQ(s.post("mod.ok", "<alone@poster.test>"), posted);
  ASSERT_EQ(s.post("mod.two,t.plain", "<crossed@poster.test>"), posted);
  ASSERT_EQ(s.post("t.plain", "<plain@poster.test>"), posted);

  ASSERT_TRUE(wait_until([&] { return stat_code(s.w, "<plain@poster.test>") == "223 "; }, 60000))
      << s.w.log();
  ASSERT_TRUE(wait_until([&] { return occurrences(m.transcript(), "DATA ") >= 2; }, 90000))
      << s.w.log() << m.transcript();
  for (const char* id : {"<alone@poster.test>", "<crossed@poster.test>"})
    EXPECT_EQ(stat_code(s.w, id), "430 ") << id;
  EXPECT_EQ(s.rdr_files(), 0);

  const std::string t = m.transcript();
  EXPECT_NE(t.find("MAIL FROM:p@poster.test\nRCPT TO:mod-ok@mods.test\nDATA"), std::string::npos)
      << t;
  EXPECT_NE(t.find("MAIL FROM:p@poster.test\nRCPT TO:mod-two@mods.test\nDATA"), std::string::npos)
      << t;
  EXPECT_EQ(occurrences(t, "DATA "), 2) << t;
  for (int n = 1; n <= 2; n++) {
    const std::string mail = m.mail(n);
    const bool alone = mail.find("<alone@poster.test>") != std::string::npos;
    SCOPED_TRACE(mail);
    EXPECT_EQ(mail.rfind(alone ? "To: mod-ok@mods.test\r\n" : "To: mod-two@mods.test\r\n", 0), 0u);
    size_t blank = mail.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos);
    const std::string head = mail.substr(0, blank + 2);
    for (const std::string& line :
         {std::string("\r\nFrom: Poster <p@poster.test>\r\n"),
          "\r\nNewsgroups: " + std::string(alone ? "mod.ok" : "mod.two,t.plain") + "\r\n",
          "\r\nMessage-ID: " +
              std::string(alone ? "<alone@poster.test>" : "<crossed@poster.test>") + "\r\n",
          std::string("\r\nPath: ")})
      EXPECT_NE(head.find(line), std::string::npos) << line;
    // The body as the poster wrote it, and nothing after it.
    EXPECT_EQ(mail.substr(blank + 4), "first line\r\n.a dotted line\r\nlast line\r\n");
  }

  const std::string log = s.w.log();
  EXPECT_EQ(occurrences(log, "Processing moderated post from readonly server"), 2) << log;
  EXPECT_NE(log.find("post: Mail file to {mod-ok@mods.test} subj {about <alone@poster.test>}"),
            std::string::npos);
  EXPECT_NE(log.find("post: Mail file to {mod-two@mods.test} subj {about <crossed@poster.test>}"),
            std::string::npos);
  EXPECT_EQ(occurrences(log_of(s.w, "torva.in"), "ok: Post moderated succeeded"), 2)
      << log_of(s.w, "torva.in");
  EXPECT_FALSE(std::filesystem::exists(s.w.dir.file("work/post.er")));
}

// With no SMTP feed the mail cannot go: the post waits in post.er, whole
// with its "." line, and the writer says why.
TEST(readonly_mail_e2e, a_moderated_post_that_cannot_be_mailed_is_kept_in_post_er) {
  readonly_mail s;
  s.start("");
  ASSERT_EQ(s.post("mod.ok", "<unsent@poster.test>"), posted);
  ASSERT_TRUE(wait_until([&] { return s.rdr_files() == 0; }, 60000)) << s.w.log();
  ASSERT_TRUE(wait_log(s.w, "Removed ")) << s.w.log();
  EXPECT_EQ(stat_code(s.w, "<unsent@poster.test>"), "430 ");
  const std::string kept = read_file(s.w.dir.file("work/post.er"));
  EXPECT_NE(kept.find("\r\nMessage-ID: <unsent@poster.test>\r\n"), std::string::npos) << kept;
  EXPECT_TRUE(kept.ends_with("\r\n\r\n" + body + ".\r\n")) << kept;
  EXPECT_NE(log_of(s.w, "torva.in").find("reject: Post moderated failed: "), std::string::npos)
      << log_of(s.w, "torva.in");
}

}  // namespace
