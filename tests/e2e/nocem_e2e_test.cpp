// End-to-end: NoCem notices fed to a real torva by IHAVE. A notice from a
// trusted issuer, signed by the issuer's key and checked by gpgv, removes
// the listed articles from the listed groups only, in background slices;
// an id not seen yet is refused when it comes. Notices that are not to the
// NoCem groups, not marked, follow-ups, untrusted, unsigned or signed by
// another key change nothing. The queue survives a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/gpg_keyring.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// The tests store ordinary articles over one IHAVE connection, then bring in a listing as a posted
// notice, as queue files laid in the work directory or as a file named to the manager. The verdict
// is read from outside: STAT codes per group, the manager's status counters, the flushed log and
// the queue files. Deletion happens after the reply to the notice, so an expected removal is
// polled with eventually(). To show that something did not happen, a test first waits for later
// evidence, such as a log line or a second, good notice. begin() has to run before the helpers
// that talk over fd.
const std::string& PW = manager_password;
const std::string& done = manager_done;
// The same address goes into the From header, the NCM Issuer line, the default nocem.conf and the
// signing key's user id; a notice is acted on only while the last three agree.
const std::string ISSUER = "nocem@test.example";




// Expects bare LF: text that already has CRLF would come out as CR CR LF. Converting signed text
// does no harm, as OpenPGP cleartext signatures are computed over CRLF line ends.
std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// head is either empty or whole header lines, each with its CRLF, because the blank line that ends
// the headers is added right after it.
std::string article(const std::string& id, const std::string& groups, const std::string& subject,
                    const std::string& head, const std::string& body) {
  return "From: NoCem <" + ISSUER + ">\r\nNewsgroups: " + groups + "\r\nSubject: " + subject +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() +
         "\r\nPath: peer.example!relay.example!not-for-mail\r\n" + head + "\r\n" + body;
}

// The NCM text of a notice listing the body lines.
std::string ncm(const std::string& lines, const std::string& issuer = ISSUER,
                const std::string& type = "spam") {
  // lines must end in a newline, or the END marker would join the last entry. A line without an id
  // continues the one before it.
  return "@@BEGIN NCM HEADERS\nVersion: 0.93\nIssuer: " + issuer + "\nType: " + type +
         "\nAction: hide\nNotice-ID: n1\n@@BEGIN NCM BODY\n" + lines + "@@END NCM BODY\n";
}

// Articles to be cancelled live in the misc groups, and alt.nocem.misc is where notices count. No
// listing names misc.g4, so a copy there must survive.
const std::string groups =
    "misc.g1 0 1 y\nmisc.g2 0 1 y\nmisc.g3 0 1 y\nmisc.g4 0 1 y\nalt.nocem.misc 0 1 y\n";

struct nocem_server : torva_server {
  int fd = -1;

  // The files are written before start() so that the server finds them when it comes up. A failed
  // ASSERT leaves only this function; the calling test runs on.
  void begin(const std::string& extra, const std::string& conf = ISSUER + " * yes\n") {
    configure("127.0.0.1:rpi:::*\n", "NOCEM true\n" + extra);
    dir.write("work/active.dat", "TORVA V4.0\n" + groups);
    dir.write_private("work/kestrick.pass", PW + "\n");
    dir.write("conf/nocem.conf", "# trusted issuers\n" + conf);
    start();
    fd = connect();
    ASSERT_GE(fd, 0);
    // Takes the greeting off the connection, otherwise each later reply would be read one command
    // late. "20" matches both 200 and 201.
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 2), "20");
  }
  ~nocem_server() {
    if (fd >= 0) close(fd);
  }
  std::string offer(const std::string& id, const std::string& text) { return ihave(fd, id, text); }
  std::string fcmd(const std::string& words) {
    return manager_fcmd(fd, words);
  }
  // The server holds log lines back; "log 1" makes it write them out, so it must come before the
  // file is read.
  std::string flushed_log() {
    fcmd("log 1");
    return log();
  }
  // The reply code of STAT of the highest article of the group.
  std::string stat_last(const std::string& group) {
    std::string reply = ask(fd, "GROUP " + group + "\r\n");
    // A refused GROUP returns its own code, so a missing group can't pass for a deleted article
    // (423).
    if (reply.substr(0, 4) != "211 ") return reply.substr(0, 3);
    std::string rest = reply.substr(4);
    // Two cuts drop the count and the low number: "1 2 2 misc.g1" becomes "2 2 misc.g1", then "2
    // misc.g1", which leaves "2" as the highest.
    rest = rest.substr(rest.find(' ') + 1);
    rest = rest.substr(rest.find(' ') + 1);
    std::string high = rest.substr(0, rest.find(' '));
    // STAT by number looks in the selected group only, so a crossposted article can be gone here
    // and present elsewhere. An empty group gives 423 too, so the result means something only
    // after store().
    return ask(fd, "STAT " + high + "\r\n").substr(0, 3);
  }
  void store(const std::string& id, const std::string& to) {
    ASSERT_EQ(offer(id, article(id, to, "an article", "", "text\r\n")),
              "235 article transferred ok\r\n");
  }
  // Posts the notice to the groups; the reply.
  std::string notice(const std::string& id, const std::string& body,
                     const std::string& to = "alt.nocem.misc",
                     const std::string& subject = "@@NCM NoCem notice", const std::string& head = "") {
    return offer(id, article(id, to, subject, head, crlf(body)));
  }
  std::string queue() { return read_file(dir.file("work/nocem.que")); }
};

}  // namespace

TEST(nocem_e2e, a_signed_notice_cancels_in_the_listed_groups_only) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("NoCem Issuer <" + ISSUER + ">");
  ASSERT_TRUE(keys.ok);
  nocem_server s;
  s.begin("PGPPATH " + keys.home + "\n");
  s.store("<a@b>", "misc.g1,misc.g2,misc.g3,misc.g4");
  // Two lines but one entry: misc.g3 belongs to <a@b> as well, which is why the log below says "1
  // qued".
  std::string signed_body = keys.clearsign(ncm("<a@b> misc.g1 misc.g2\nmisc.g3\n"));
  ASSERT_FALSE(signed_body.empty());
  EXPECT_EQ(s.notice("<n1@test.example>", "Listed below.\n" + signed_body + "Unsigned tail.\n"),
            "235 article transferred ok\r\n");
  // Only the last listed group is polled; the single checks after it rely on misc.g1 and misc.g2
  // being done by then.
  EXPECT_TRUE(eventually([&] { return s.stat_last("misc.g3") == "423"; }));
  EXPECT_EQ(s.stat_last("misc.g1"), "423");
  EXPECT_EQ(s.stat_last("misc.g2"), "423");
  EXPECT_EQ(s.stat_last("misc.g4"), "223");
  // Its bytes stay: misc.g4 still holds it.
  std::string cancels = read_file(s.dir.file("work/cancel2.dat"));
  EXPECT_FALSE(has(cancels, " 0 NoCem")) << cancels;
  EXPECT_TRUE(has(cancels, " 1 NoCem")) << cancels;
  // The counter goes by article, not by group: one id removed from three groups counts as 1.
  EXPECT_TRUE(eventually([&] {
    return has(s.fcmd("status"), "NoCem deleted 1, queued 0 From 1 posts, Rejected 0 posts\r\n");
  })) << s.fcmd("status");
  std::string log = s.flushed_log();
  EXPECT_TRUE(has(log, "NoCem: <n1@test.example> Accepted (" + ISSUER + ") type (spam) 1 qued")) << log;
  EXPECT_TRUE(has(log, "pgp: Good signature from {NoCem Issuer <" + ISSUER + ">}")) << log;

  // An id not seen yet is refused when it comes.
  EXPECT_EQ(s.notice("<n2@test.example>", keys.clearsign(ncm("<unseen@b> misc.g1\n"))),
            "235 article transferred ok\r\n");
  // The count rises to 2 although <unseen@b> was never stored. Waiting for "queued 0" matters,
  // since the id is refused only once its entry has been worked through.
  EXPECT_TRUE(eventually([&] {
    return has(s.fcmd("status"), "NoCem deleted 2, queued 0 From 2 posts, Rejected 0 posts\r\n");
  })) << s.fcmd("status");
  EXPECT_EQ(ask(s.fd, "IHAVE <unseen@b>\r\n").substr(0, 4), "435 ");
}

// Notices that queue nothing, each on a server of its own.
TEST(nocem_e2e, notices_that_do_not_qualify_queue_nothing) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("NoCem Issuer <" + ISSUER + ">");
  test_keyring stranger("Someone Else <someone@else.example>");
  // A key of its own whose user id holds the issuer's address inside another.
  test_keyring mallory("Mallory <" + ISSUER + ".evil>");
  ASSERT_TRUE(keys.ok && stranger.ok && mallory.ok);
  // The verifier has to know these two keys, so that the refusal rests on who signed and not on an
  // unknown key.
  ASSERT_TRUE(keys.trust(stranger));
  ASSERT_TRUE(keys.trust(mallory));
  const std::string body = ncm("<a@b> misc.g1\n");
  struct Case {
    std::string name;
    // Also decides, further down, how the case is proved: see the comparison with the trusted
    // line.
    std::string conf;
    std::string notice;   // the notice's body
    std::string to;
    std::string subject;
    std::string head;
    // Part of the expected log line; when empty, there is no wait for the log.
    std::string log_line;
  };
  const std::string mark = "@@NCM NoCem notice";
  // Each row spoils an otherwise good notice in one respect. The unsigned row is logged with
  // issuer and type None although its text names both: without NOCEM_SKIPPGP they are not taken
  // from unsigned text.
  const Case cases[] = {
      {"untrusted issuer", "other@test.example * yes\n", keys.clearsign(body), "alt.nocem.misc",
       mark, "", "Ignoring NoCem from (" + ISSUER + ") type (spam), not allowed in"},
      {"third word not yes", ISSUER + " * no\n", keys.clearsign(body), "alt.nocem.misc", mark, "",
       "not allowed in"},
      {"other type", ISSUER + " porn yes\n", keys.clearsign(body), "alt.nocem.misc", mark, "",
       "not allowed in"},
      {"outside the NoCem groups", ISSUER + " * yes\n", keys.clearsign(body), "misc.g4", mark, "",
       ""},
      {"no mark in the subject", ISSUER + " * yes\n", keys.clearsign(body), "alt.nocem.misc",
       "NoCem notice", "", ""},
      {"a follow-up", ISSUER + " * yes\n", keys.clearsign(body), "alt.nocem.misc", mark,
       "References: <x@y>\r\n", ""},
      {"unsigned", ISSUER + " * yes\n", body, "alt.nocem.misc", mark, "",
       "Ignoring NoCem from (None) type (None), not allowed in"},
      {"signed by another key", ISSUER + " * yes\n", stranger.clearsign(body), "alt.nocem.misc",
       mark, "", "signed by (Someone Else <someone@else.example>)"},
      {"signed by a key that merely contains the issuer", ISSUER + " * yes\n",
       mallory.clearsign(body), "alt.nocem.misc", mark, "",
       "signed by (Mallory <" + ISSUER + ".evil>)"},
      {"two signed blocks", ISSUER + " * yes\n",
       keys.clearsign(body) + stranger.clearsign(ncm("<a@b> misc.g2\n")), "alt.nocem.misc", mark,
       "", "it holds 2 signed blocks"},
  };
  for (const Case& c : cases) {
    nocem_server s;
    s.begin("PGPPATH " + keys.home + "\n", c.conf);
    s.store("<a@b>", "misc.g1");
    EXPECT_EQ(s.notice("<n@test.example>", c.notice, c.to, c.subject, c.head),
              "235 article transferred ok\r\n")
        << c.name;
    if (!c.log_line.empty()) {
      std::string log;
      EXPECT_TRUE(eventually([&] {
        log = s.flushed_log();
        return has(log, c.log_line);
      })) << c.name << log;
    }
    // Seven rows trust the issuer, so a good notice can follow as a marker. In the other three it
    // would be refused as well; there the log line awaited above already shows the verdict, and an
    // empty queue is enough.
    if (c.conf == ISSUER + " * yes\n") {
      // Checks run in order: once a good notice behind it is worked
      // through, this one had its chance.
      s.store("<s@b>", "misc.g2");
      EXPECT_EQ(s.notice("<sentinel@test.example>", keys.clearsign(ncm("<s@b> misc.g2\n"))),
                "235 article transferred ok\r\n");
      EXPECT_TRUE(eventually([&] { return s.stat_last("misc.g2") == "423"; })) << c.name;
    } else {
      EXPECT_EQ(s.queue(), "") << c.name;
    }
    EXPECT_EQ(s.stat_last("misc.g1"), "223") << c.name;
  }
}

TEST(nocem_e2e, an_unsigned_notice_needs_nocem_skippgp) {
  const std::string body = ncm("<a@b> misc.g1\n");
  {
    nocem_server s;
    s.begin("");
    s.store("<a@b>", "misc.g1");
    // Signed in form only: no verifier is configured.
    std::string forged = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" + body +
                         "-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n";
    // The log is read once, without polling: with no verifier to run, the verdict is expected by
    // the time the reply arrives.
    EXPECT_EQ(s.notice("<n2@test.example>", forged), "235 article transferred ok\r\n");
    std::string log = s.flushed_log();
    EXPECT_TRUE(has(log, "pgp: no signature verifier, not acting on <n2@test.example>")) << log;
    EXPECT_TRUE(has(log, "Ignoring NoCem from (" + ISSUER + ") type (spam), PGP verification failed"))
        << log;
    EXPECT_EQ(s.queue(), "");
    EXPECT_TRUE(has(s.fcmd("status"), "NoCem deleted 0, queued 0 From 0 posts, Rejected 1 posts"));
  }
  {
    nocem_server s;
    s.begin("NOCEM_SKIPPGP true\n");
    s.store("<a@b>", "misc.g1");
    EXPECT_EQ(s.notice("<n3@test.example>", body), "235 article transferred ok\r\n");
    std::string log = s.flushed_log();
    // Accepted, but with no signed block it lists nothing.
    EXPECT_TRUE(has(log, "NoCem: <n3@test.example> Accepted (" + ISSUER + ") type (spam) 0 qued"))
        << log;
    EXPECT_EQ(s.stat_last("misc.g1"), "223");
  }
}

// A nocem.bsy left by a stopped server and a newer nocem.que are both
// worked through after the restart.
TEST(nocem_e2e, the_queue_survives_a_restart) {
  // Needs no keys: entries in the queue files are past the issuer and signature checks.
  nocem_server s;
  s.begin("");
  s.store("<old@b>", "misc.g1");
  s.store("<new@b>", "misc.g2");
  close(s.fd);
  // Keeps the destructor from closing the descriptor a second time if an assertion ends the test
  // before the reconnect.
  s.fd = -1;
  ASSERT_TRUE(s.stop());
  // Entries stand between lines holding a single dot. Here the group follows the id on its line,
  // while nocem.que below puts one on the next line; both forms must be read. The never ids match
  // no stored article.
  s.dir.write("work/nocem.bsy", ".\n<old@b> misc.g1\n.\n.\n<never1@b> misc.g1\n.\n");
  s.dir.write("work/nocem.que", ".\n<new@b>\nmisc.g2\n.\n.\n<never2@b> misc.g2\n.\n");
  s.start();
  s.fd = s.connect();
  ASSERT_GE(s.fd, 0);
  tcp_read_line(s.fd, 5000);
  // Once nocem.bsy is gone its entries are done, so misc.g1 can be checked later without polling.
  EXPECT_TRUE(eventually([&] { return !file_present(s.dir.file("work/nocem.bsy")); }));
  EXPECT_TRUE(eventually([&] { return s.stat_last("misc.g2") == "423"; }));
  EXPECT_EQ(s.stat_last("misc.g1"), "423");
  EXPECT_FALSE(file_present(s.dir.file("work/nocem.que")));
  for (const char* id : {"<never1@b>", "<never2@b>"})
    EXPECT_EQ(ask(s.fd, std::string("IHAVE ") + id + "\r\n").substr(0, 4), "435 ") << id;
}

TEST(nocem_e2e, the_managers_test_nocem_reads_the_work_area_only) {
  nocem_server s;
  s.begin("NOCEM_SKIPPGP true\n");
  s.store("<t@b>", "misc.g1");
  // The signature block is empty, which NOCEM_SKIPPGP lets through, but the signed-message frame
  // is still needed: without it the notice would be accepted and list nothing.
  s.dir.write("work/notice.txt",
              "Subject: @@NCM test\r\nMessage-ID: <tn@x>\r\n\r\n"
              "-----BEGIN PGP SIGNED MESSAGE-----\r\n\r\n" + crlf(ncm("<t@b> misc.g1\n")) +
                  "-----BEGIN PGP SIGNATURE-----\r\n-----END PGP SIGNATURE-----\r\n");
  EXPECT_EQ(s.fcmd("test_nocem notice.txt"), "    Accepted NoCem message, see torva.log\r\n" + done);
  EXPECT_TRUE(eventually([&] { return s.stat_last("misc.g1") == "423"; }));
  // A path leading out of the work area gets the same 500 reply as a missing file; only the log
  // line checked at the end tells the two apart.
  EXPECT_EQ(s.fcmd("test_nocem ../torva.conf"),
            "500 Could not read " + s.dir.file("work/../torva.conf") + "\r\n" + done);
  EXPECT_EQ(s.fcmd("test_nocem nosuch"), "500 Could not read " + s.dir.file("work/nosuch") + "\r\n" + done);
  EXPECT_TRUE(has(s.flushed_log(), "NoCem file {../torva.conf} refused, not in the work area"));
}
