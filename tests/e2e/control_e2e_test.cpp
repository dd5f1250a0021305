// End-to-end: control messages fed to a real torva by IHAVE. The rules of
// control.conf decide what is acted on, logged or mailed to the manager;
// what is mailed or logged for the manager to paste is safe for a shell;
// newgroup and rmgroup need Approved:, a "verify" rule acts only on a good
// signature that gpgv checked against the configured keyring; cancels follow
// the CANCEL_ settings and reach every group of a cross-post; checkgroups
// lists create and remove groups inside their tree and mask; version and
// sendsys answer by mail.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/e2e/client_net.h"
#include "tests/e2e/gpg_keyring.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/private_ns.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// Runs a real server process and talks NNTP to it, then judges the result by reply codes, group
// state, log files and the mail files left in the work area. A test fills a control_server by
// calling begin, which writes the configuration, starts the server and logs the connection in as
// fd; the offers, queries and manager commands that follow share that connection. Unsigned
// messages come from article and newgroup, signed ones from signed_control, whose build signs a
// text and then lays out the matching article. Signature checks finish some time after the article
// is accepted, so tests that wait for one poll with eventually before they check that other groups
// stayed untouched. Log assertions go through flushed_log, since the main log has to be written
// out before it is read.
const std::string& PW = manager_password;
const std::string& done = manager_done;
const std::string MANAGER = "news@test.example";


// An article: the head lines given (CR LF each) after the usual ones.
std::string article(const std::string& id, const std::string& groups, const std::string& head,
                    const std::string& body = "body\r\n",
                    const std::string& path = "peer.example!relay.example!far.example!not-for-mail",
                    const std::string& from = "Poster <poster@example.org>") {
  // The extra head lines come last, so the CR LF after them is the blank line that ends the head;
  // with an empty head it follows Path directly. Each extra line must therefore bring its own CR
  // LF, and the default Path has four elements, which matters to the cancel tests.
  return "From: " + from + "\r\nNewsgroups: " + groups + "\r\nSubject: about " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: " + path + "\r\n" + head +
         "\r\n" + body;
}



// The server fixture of the tests here. The connection belongs to this struct, so its destructor
// closes fd first and the torva_server base is destroyed after that.
struct control_server : torva_server {
  // Stays -1 until begin connects. An ASSERT can leave begin before that point, so the destructor
  // closes the descriptor only when it is 0 or more.
  int fd = -1;
  // Written to the configuration by begin, so a test that needs other peers, such as the queue
  // test with 127.0.0.*, has to change it before calling begin.
  std::string access = "127.0.0.1:rpi:::*\n";

  // torva.conf extras, the groups (active.dat lines) and control.conf
  // (none when null).
  void begin(const std::string& extra, const std::string& groups, const char* rules = nullptr,
             const std::function<void()>& before_start = nullptr) {
    // The order counts: before_start runs after the configuration is made but before the files
    // below go into work. One test mounts a tmpfs over work at that point, and files written there
    // earlier would be hidden under the mount.
    configure(access, "MANAGER " + MANAGER + "\nMYNAME news.test.example\n" + extra);
    if (before_start) before_start();
    // The smtp site's pattern nomatch.* fits none of the groups these tests use, so ordinary
    // articles are not fed to it.
    dir.write("conf/newsfeeds.conf",
              "site me\n  groups *\nsite mail.test.example\n  type smtp\n  groups nomatch.*\n");
    // The group lines are appended as given, so callers end each of them with a newline; a line
    // holds the name, two numbers and the status letter.
    dir.write("work/active.dat", "TORVA V4.0\n" + groups);
    dir.write_private("work/kestrick.pass", PW + "\n");
    if (rules) dir.write("conf/control.conf", rules);
    start();
    fd = connect();
    // A failed ASSERT returns from begin alone, not from the test that called it, so the
    // assertions of the test still run afterwards.
    ASSERT_GE(fd, 0);
    // The greeting has to be read here, or it would be taken for the reply to the first command.
    // Both 200 and 201 pass.
    ASSERT_EQ(tcp_read_line(fd, reply_wait_ms).substr(0, 2), "20");
  }
  ~control_server() {
    if (fd >= 0) close(fd);
  }

  // IHAVE of the article; the final reply line.
  std::string offer(const std::string& id, const std::string& text) { return ihave(fd, id, text); }
  std::string fcmd(const std::string& words) {
    return manager_fcmd(fd, words);
  }
  // The main log once written out.
  std::string flushed_log() {
    // The command must come before the read: log() returns what the file holds at that moment, so
    // lines not yet written out would be missing from it.
    fcmd("log 1");
    return log();
  }
  // 211 when the group can be selected.
  std::string group(const std::string& name) { return ask(fd, "GROUP " + name + "\r\n").substr(0, 3); }
  // The status letter LIST ACTIVE shows for the group, 0 when absent.
  char status(const std::string& name) {
    // Asks for a single group, but the reply still starts with a status line, so the group's own
    // line has to be found in it.
    std::string list = ask_all(fd, "LIST ACTIVE " + name + "\r\n");
    // The CR LF in front and the blank behind tie the match to a whole name at the start of a
    // line, so comp.old would not match comp.older or x.comp.old.
    size_t at = list.find("\r\n" + name + " ");
    if (at == std::string::npos) return 0;
    // The search starts 2 bytes on, past the CR LF that was part of the match; from there the next
    // CR LF ends the group's line. For "b.mod 0 1 m" the byte before it is 'm', the status letter.
    size_t end = list.find("\r\n", at + 2);
    return end == std::string::npos ? 0 : list[end - 1];
  }
  // Every local post file of the work area, one after the other.
  std::string mails() {
    std::string all;
    // Directory order is not defined, so callers may look for texts in the result but not rely on
    // which mail comes first. The separator keeps a text from matching across the end of one mail
    // and the start of the next.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("work"))) {
      std::string name = e.path().filename().string();
      if (name.rfind("local_", 0) == 0) all += read_file(e.path().string()) + "\n=====\n";
    }
    return all;
  }
  std::string logfile(const std::string& name) { return read_file(dir.file("log/" + name)); }
};

// Holds four groups, all with status y. Tests add lines of their own behind it, which works
// because the last line ends with a newline.
const std::string three_groups =
    "misc.one 0 1 y\nmisc.two 0 1 y\nmisc.three 0 1 y\nmisc.four 0 1 y\n";

std::string newgroup(const std::string& id, const std::string& control,
                     const std::string& description = "A test group.",
                     const std::string& from = "Group Admin <admin@example.org>",
                     bool approved = true) {
  // The control argument is the full text of the header, such as "newgroup b.mod moderated". With
  // approved false the Approved line is left out, which the server must refuse for a newgroup.
  std::string head = "Control: " + control + "\r\n";
  if (approved) head += "Approved: admin@example.org\r\n";
  // Cuts the group name out of the control text: "newgroup b.mod moderated" gives the rest "b.mod
  // moderated" and then "b.mod". Without a third word the second find returns npos and substr
  // takes the whole rest.
  std::string rest = control.substr(control.find(' ') + 1);
  std::string group = rest.substr(0, rest.find(' '));
  // The line after "For your newsgroups file:" holds the name, a tab and the description; the
  // server takes the description it logs from there.
  return article(id, "news.announce.newgroups", head,
                 "Please create it.\r\n\r\nFor your newsgroups file:\r\n" + group + "\t" +
                     description + "\r\n",
                 "peer.example!relay.example!far.example!not-for-mail", from);
}

}  // namespace

// Both messages have a Control header that is no usable command: one has a message-id where the
// word belongs, the other a slash inside the word. The reply is still 235, so only the log and the
// missing group tell that nothing was obeyed.
TEST(control_e2e, a_dud_control_word_is_refused) {
  control_server s;
  s.begin("", three_groups);
  // Refused as control messages; stored as articles of the control group.
  EXPECT_EQ(s.offer("<dud1@x>", article("<dud1@x>", "misc.one", "Control: <x@y>\r\n")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(s.offer("<dud2@x>", article("<dud2@x>", "misc.one", "Control: new/group a.b\r\n")),
            "235 article transferred ok\r\n");
  std::string log = s.flushed_log();
  EXPECT_TRUE(has(log, "control: Dropping dud control message <x@y>")) << log;
  EXPECT_TRUE(has(log, "control: Dropping dud control message new/group a.b")) << log;
  // Log files are named after the control word, as control_newgroup.mail is. A slash taken over
  // from new/group would make control_new a directory, so nothing of that name may exist.
  EXPECT_FALSE(file_present(s.dir.file("log/control_new")));
  EXPECT_EQ(s.group("a.b"), "411");
}

// Without control.conf every message is logged and mailed to the manager
// with the command to paste; nothing is done.
TEST(control_e2e, without_rules_a_newgroup_is_mailed_to_the_manager_safely) {
  // begin gets no rules here, so no control.conf is written at all.
  control_server s;
  s.begin("", three_groups);
  std::string text = newgroup("<ng1@x>", "newgroup a.b", "Talk about \"a\"; touch /tmp/x; $(id) `w` \\!",
                              "Evil <evil;rm${IFS}-rf@example.org>");
  EXPECT_EQ(s.offer("<ng1@x>", text), "235 article transferred ok\r\n");
  std::string logged = s.logfile("control_newgroup.mail");
  EXPECT_TRUE(has(logged, "# Received at ")) << logged;
  // The address stands unquoted in the command, so ; $ { and } in it each become _ and its letters
  // turn to lower case: evil;rm${IFS}-rf gives evil_rm__ifs_-rf. The description stands in double
  // quotes, where ; / and the parentheses have no meaning to a shell and stay, while the double
  // quote, $, backquote, backslash and ! are replaced.
  EXPECT_TRUE(has(logged, "kestrick newgroup a.b y evil_rm__ifs_-rf@example.org "
                          "\"Talk about _a_; touch /tmp/x; _(id) _w_ __\"\n"))
      << logged;
  // The mail text quotes the article's head and ends with the same command as the log, here with
  // CR LF line ends and a blank after the closing quote.
  std::string email = read_file(s.dir.file("work/control.email"));
  EXPECT_TRUE(has(email, "Message-ID: <ng1@x>\r\n")) << email;
  EXPECT_TRUE(has(email, "------------------------------------------------------\r\n"
                         "If you choose to action this message use this command:\r\n"
                         "kestrick newgroup a.b y evil_rm__ifs_-rf@example.org "
                         "\"Talk about _a_; touch /tmp/x; _(id) _w_ __\" \r\n"))
      << email;
  std::string mails = s.mails();
  EXPECT_TRUE(has(mails, "To: " + MANAGER + "\r\n")) << mails;
  EXPECT_TRUE(has(mails, "Subject: Logged only: newgroup a.b\r\n")) << mails;
  EXPECT_EQ(s.group("a.b"), "411");
  // The group control is not among the lines given for active.dat, yet it can be selected once a
  // control message has come in.
  EXPECT_EQ(s.group("control"), "211");
}

// One message for each way through the rules: created, created moderated, not approved, dropped by
// sender, faulty action and group already there.
TEST(control_e2e, newgroup_rules_create_groups_as_they_say) {
  control_server s;
  s.begin("", three_groups + "a.exists 0 1 y\n",
          "# the last matching line wins\n"
          "newgroup:*:*:drop\n"
          "newgroup:*@example.org:a.*|b.*:doit\n"
          "newgroup:*:c.*:doit,log\n");
  EXPECT_EQ(s.offer("<c1@x>", newgroup("<c1@x>", "newgroup a.plain")), "235 article transferred ok\r\n");
  // The word moderated after the name is what gives the new group the status m instead of y.
  EXPECT_EQ(s.offer("<c2@x>", newgroup("<c2@x>", "newgroup b.mod moderated")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(s.offer("<c3@x>", newgroup("<c3@x>", "newgroup a.noapp", "x", "a <admin@example.org>",
                                       false)),
            "235 article transferred ok\r\n");
  EXPECT_EQ(s.offer("<c4@x>", newgroup("<c4@x>", "newgroup a.other", "x", "a <other@else.net>")),
            "235 article transferred ok\r\n");
  // A pair of plain actions is an error, unlike a verify part followed by an action such as
  // "verify-x,doit". The faulty rule still wins over the drop line, and the message leads to
  // nothing.
  EXPECT_EQ(s.offer("<c5@x>", newgroup("<c5@x>", "newgroup c.pair")), "235 article transferred ok\r\n");
  EXPECT_EQ(s.offer("<c6@x>", newgroup("<c6@x>", "newgroup a.exists")), "235 article transferred ok\r\n");
  EXPECT_EQ(s.status("a.plain"), 'y');
  EXPECT_EQ(s.status("b.mod"), 'm');
  EXPECT_EQ(s.group("a.noapp"), "411");
  EXPECT_EQ(s.group("a.other"), "411");  // the drop line is the last that matches
  EXPECT_EQ(s.group("c.pair"), "411");
  std::string log = s.flushed_log();
  EXPECT_TRUE(has(log, "control: action=doit, newgroup a.plain y from admin@example.org")) << log;
  EXPECT_TRUE(has(log, "control: Rejecting un-approved posting")) << log;
  EXPECT_TRUE(has(log, "Invalid control.conf action (doit,log), must be one of drop,log,mail,doit, "
                       "not a combination"))
      << log;
  EXPECT_TRUE(has(log, "control: ignoring newgroup a.exists y, as it already exists")) << log;
  EXPECT_TRUE(has(log, "Applying rule (newgroup) (other@else.net) (a.other) (drop) 1")) << log;
  // Actions carried out are recorded as kestrick commands too, in a file named after the control
  // word and the action; moderated shows as m there.
  EXPECT_TRUE(has(s.logfile("control_newgroup.doit"), "kestrick newgroup b.mod m admin@example.org \"A test group.\"\n"));
  // Every one of them is stored in the control group.
  EXPECT_EQ(ask(s.fd, "STAT <c4@x>\r\n").substr(0, 4), "223 ");
}

// No PGPPATH is configured here, so no gpg is needed and the test is not skipped. The two messages
// fail at different steps: the first has no signature at all, the second has signature lines but
// nothing to check them with.
TEST(control_e2e, a_verify_rule_without_a_verifier_does_nothing) {
  control_server s;
  s.begin("", three_groups, "newgroup:*:*:verify-x,doit\nrmgroup:*:*:pgp,doit\n");
  EXPECT_EQ(s.offer("<v1@x>", newgroup("<v1@x>", "newgroup a.verify")), "235 article transferred ok\r\n");
  // The signature lines only have to be present: the server stops for want of a verifier before
  // their content matters.
  EXPECT_EQ(s.offer("<v2@x>", article("<v2@x>", "misc.one",
                                      "Control: rmgroup misc.two\r\nApproved: a@example.org\r\n"
                                      "X-PGP-Sig: 2.6.3i Subject,Control\r\n\tAAAA\r\n")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(s.group("a.verify"), "411");
  EXPECT_EQ(s.group("misc.two"), "211");
  std::string log = s.flushed_log();
  EXPECT_TRUE(has(log, "pgp: No PGP signature present in control message, rejecting")) << log;
  EXPECT_TRUE(has(log, "pgp: no signature verifier, not acting on <v2@x>")) << log;
  EXPECT_EQ(ask(s.fd, "STAT <v1@x>\r\n").substr(0, 4), "223 ");
}

// A control message signed by the convention of X-PGP-Sig: the listed
// headers and the body, signed as clear-signed text is (trailing blanks do
// not count, the last line end does).
struct signed_control {
  std::string id;
  // A vector, not a map, so the headers keep the order in which they were added when the article
  // is written.
  std::vector<std::pair<std::string, std::string>> headers;  // signed and in the article
  std::string body;                                          // LF lines
  // Names the headers that are signed, in signing order. Sender is listed although signed_command
  // sets none; it is then signed with an empty value. A test that wants a narrower signature
  // replaces this before calling build.
  std::string list = "Subject,Control,Message-ID,Date,From,Sender,Approved";

  // Returns the first value of that name, or an empty string when the message lacks the header,
  // which build then signs as "Name: " with nothing behind it.
  std::string value(const std::string& name) const {
    for (auto& [n, v] : headers)
      if (n == name) return v;
    return "";
  }
  // The article with its X-PGP-Sig; change alters the head after signing.
  std::string build(test_keyring& keys, const std::string& change = "",
                    const std::string& sig_override = "") const {
    // The signed text is a line with the list itself, a "Name: value" line for each listed header,
    // a blank line and the body. The server has to rebuild the same bytes from the article, so
    // order and spacing here are part of the format.
    std::string signed_text = "X-Signed-Headers: " + list + "\n";
    size_t at = 0;
    // The <= lets the last name through and still ends the loop: for "Subject,From", 12 characters
    // long, the starts are 0 and 8, and after the last name at becomes 13.
    while (at <= list.size()) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      std::string name = list.substr(at, comma - at);
      signed_text += name + ": " + value(name) + "\n";
      at = comma + 1;
    }
    signed_text += "\n" + body;
    std::string head;
    // Only the Subject can be changed, and only in the article: signed_text is already complete by
    // now, so the signature no longer fits what is sent. An empty change leaves the head as
    // signed.
    for (auto& [n, v] : headers) head += n + ": " + (n == "Subject" && !change.empty() ? change : v) + "\r\n";
    // Path and Newsgroups are not in the default list, so they are added to the article without
    // being signed.
    head += "Path: peer.example!relay.example!far.example!not-for-mail\r\n";
    head += "Newsgroups: news.announce.newgroups\r\n";
    // An override replaces the whole X-PGP-Sig header and must be complete lines with CR LF. No
    // signature is made in that case, so building such a message does not run gpg.
    if (sig_override.empty()) {
      head += "X-PGP-Sig: 2.6.3i " + list + "\r\n";
      // Clear-signing leaves the line end just before the signature out of what is signed. The
      // extra newline takes that place, so the last line end of the body itself is covered. The
      // armor lines go in as continuation lines, each led by a tab.
      for (const std::string& line : armor_body_lines(keys.clearsign(signed_text + "\n")))
        head += "\t" + line + "\r\n";
    } else {
      head += sig_override;
    }
    std::string crlf;
    // The body is kept and signed with LF but sent with CR LF, as the protocol wants it.
    for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return head + "\r\n" + crlf;
  }
};

// A control message of the hierarchy's admin: the control text and the
// body (LF lines).
signed_control signed_command(const std::string& id, const std::string& control,
                              const std::string& body) {
  signed_control c;
  c.id = id;
  // date_now() is called once and its value kept, so the signed text and the article hold the same
  // date even when build runs a second later.
  c.headers = {{"From", "Hierarchy Admin <control@test.example>"},
               {"Subject", "cmsg " + control},
               {"Control", control},
               {"Message-ID", id},
               {"Date", date_now()},
               {"Approved", "control@test.example"}};
  c.body = body;
  return c;
}

signed_control signed_newgroup(const std::string& id, const std::string& group) {
  // The line that starts with a dash is there for the escape of clear-signed text, which puts "- "
  // in front of such lines; the server has to do the same when it rebuilds the text.
  return signed_command(id, "newgroup " + group,
                        group + " is unmoderated.\n-dashed line\n\nFor your newsgroups file:\n" +
                            group + "\tSigned group.\n");
}

// Five messages, one good and four that fail in different ways: Subject changed after signing, a
// signature header without a list, a good key that the rule does not name, and no signature
// header.
TEST(control_e2e, a_signed_control_message_acts_only_when_gpgv_says_good) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("Hierarchy Admin <control@test.example>");
  ASSERT_TRUE(keys.ok);
  control_server s;
  s.begin("PGPPATH " + keys.home + "\n", three_groups,
          "newgroup:*:*:verify-control@test.example,doit\n"
          "rmgroup:*:*:verify-someone.else,doit\n");
  signed_control good = signed_newgroup("<sig1@test.example>", "a.signed");
  EXPECT_EQ(s.offer(good.id, good.build(keys)), "235 article transferred ok\r\n");
  signed_control forged = signed_newgroup("<sig2@test.example>", "a.forged");
  // The Subject is in the signed list, so altering it breaks the signature although the Control
  // header is still the one that was signed.
  EXPECT_EQ(s.offer(forged.id, forged.build(keys, "cmsg newgroup a.forged changed")),
            "235 article transferred ok\r\n");
  signed_control versioned = signed_newgroup("<sig3@test.example>", "a.version");
  // The override holds a version but neither the header list nor signature lines, which the server
  // reports as missing PGP headers rather than as a missing signature.
  EXPECT_EQ(s.offer(versioned.id, versioned.build(keys, "", "X-PGP-Sig: 2.6.3i\r\n")),
            "235 article transferred ok\r\n");
  // Signed by a good key, but not by the one the rule names.
  signed_control other = signed_command("<sig4@test.example>", "rmgroup misc.two", "Remove it.\n");
  EXPECT_EQ(s.offer(other.id, other.build(keys)), "235 article transferred ok\r\n");
  // No signature at all.
  signed_control bare = signed_newgroup("<sig5@test.example>", "a.bare");
  // Any other header will do as the override; what counts is that it stands in for X-PGP-Sig, so
  // the article has none.
  EXPECT_EQ(s.offer(bare.id, bare.build(keys, "", "X-No-Signature: here\r\n")),
            "235 article transferred ok\r\n");

  EXPECT_TRUE(eventually([&] { return s.group("a.signed") == "211"; }));
  std::string log;
  // Waits for the outcome of both checks that end in a refusal. Without this the 411 for a.forged
  // and the 211 for misc.two could pass just because gpgv had not finished. The log is read anew
  // on each try.
  EXPECT_TRUE(eventually([&] {
    log = s.flushed_log();
    return has(log, "not acting on <sig2@test.example>") && has(log, "on <sig4@test.example>");
  })) << log;
  EXPECT_TRUE(has(log, "pgp: Good signature from {Hierarchy Admin <control@test.example>} on "
                       "<sig1@test.example>"))
      << log;
  EXPECT_TRUE(has(log, "pgp: No PGP Headers present in control message, rejecting")) << log;
  EXPECT_TRUE(has(log, "pgp: No PGP signature present in control message, rejecting")) << log;
  EXPECT_TRUE(has(log, "control: signed by {Hierarchy Admin <control@test.example>}, not by "
                       "{someone.else}"))
      << log;
  EXPECT_EQ(s.group("a.forged"), "411");
  EXPECT_EQ(s.group("a.version"), "411");
  EXPECT_EQ(s.group("a.bare"), "411");
  EXPECT_EQ(s.group("misc.two"), "211");
  for (const char* id : {"<sig1@test.example>", "<sig2@test.example>", "<sig3@test.example>"})
    EXPECT_EQ(ask(s.fd, std::string("STAT ") + id + "\r\n").substr(0, 4), "223 ") << id;
  // pgp.in is the rebuilt text gpgv accepted: the dash escape is there.
  std::string in = read_file(s.dir.file("work/pgp.in"));
  EXPECT_TRUE(has(in, "X-Signed-Headers: Subject,Control,Message-ID,Date,From,Sender,Approved\n"
                      "Subject: cmsg rmgroup misc.two\n"))
      << in;
  // The article has no Sender header, so the rebuilt text must hold the empty line that was signed
  // for it.
  EXPECT_TRUE(has(in, "\nSender: \n")) << in;
}

// A signature by a key the keyring does not hold is refused before it
// waits for gpgv, and so is the check of a message that would lead to
// nothing whatever its signature: the queue holds only what may count.
TEST(control_e2e, checks_that_cannot_count_never_wait_in_the_queue) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("Hierarchy Admin <control@test.example>");
  // The same user id as the first keyring but another key, so only the key itself can tell the two
  // apart.
  test_keyring stranger("Hierarchy Admin <control@test.example>");
  ASSERT_TRUE(keys.ok && stranger.ok);
  control_server s;
  // The drop.* line comes after the general newgroup line and so wins for drop.it: a good
  // signature would still end in drop, and the check is pointless.
  s.begin("PGPPATH " + keys.home + "\n", three_groups,
          "newgroup:*:*:verify-control@test.example,doit\n"
          "newgroup:*:drop.*:verify-control@test.example,drop\n"
          "rmgroup:*:*:verify-control@test.example,doit\n");
  struct Case {
    signed_control message;
    test_keyring* key;
    const char* logged;  // why it was not checked
  } cases[] = {
      {signed_newgroup("<far1@test.example>", "a.stranger"), &stranger, "pgp: the signing key of <far1@test.example> is not in the keyring, not acting on it"},
      {signed_newgroup("<far2@test.example>", "drop.it"), &keys, "Applying rule (newgroup) (control@test.example) (drop.it) (drop) 1"},
      {signed_command("<far3@test.example>", "rmgroup misc.none", "Remove it.\n"), &keys, "control: dropping rmgroup for nonexistent group (misc.none)"},
  };
  for (Case& c : cases)
    EXPECT_EQ(s.offer(c.message.id, c.message.build(*c.key)), "235 article transferred ok\r\n") << c.message.id;
  // The one that counts, behind them.
  signed_control good = signed_newgroup("<far4@test.example>", "a.trusted");
  // Offered last, so its group appearing shows that the checks were working while the three before
  // it were left out.
  EXPECT_EQ(s.offer(good.id, good.build(keys)), "235 article transferred ok\r\n");
  EXPECT_TRUE(eventually([&] { return s.group("a.trusted") == "211"; }));
  std::string log = s.flushed_log();
  for (const Case& c : cases) {
    EXPECT_TRUE(has(log, c.logged)) << c.logged << "\n" << log;
    // These three texts are what a finished check could leave in the log. The last one is the tail
    // of the good case, "Good signature from {...} on <id>", so its absence shows that no check
    // succeeded either.
    EXPECT_FALSE(has(log, "signature on " + c.message.id)) << log;
    EXPECT_FALSE(has(log, "not verified, not acting on " + c.message.id)) << log;
    EXPECT_FALSE(has(log, "} on " + c.message.id)) << log;
    EXPECT_EQ(ask(s.fd, "STAT " + c.message.id + "\r\n").substr(0, 4), "223 ");
  }
  EXPECT_EQ(s.group("a.stranger"), "411");
  EXPECT_EQ(s.group("drop.it"), "411");
}

// A control message whose signature waits for gpgv: long enough to be
// queued, with a signature text only gpgv can judge.
std::string waiting_newgroup(const std::string& id, const std::string& group) {
  std::string head = "Control: newgroup " + group + "\r\nApproved: admin@example.org\r\n"
                     "X-PGP-Sig: 2.6.3i Subject,Control,Message-ID\r\n\tiQEcBAEBAgAGBQJVzzzz\r\n";
  std::string body = "Please create it.\r\n";
  // Twelve lines of 72 bytes with their CR LF, plus the 19 bytes of the first line, make a body of
  // 883 bytes. Forty such bodies are 35,320 bytes, well over the 20 KB a peer may hold in the
  // queue test.
  for (int i = 0; i < 12; i++) body += std::string(70, 'x') + "\r\n";
  return article(id, "news.announce.newgroups", head, body);
}

// The bytes of the job files queued.
long long queued_bytes(const control_server& s) {
  // Adds up the .job files in the directories of work whose names begin with pgpq, and gives 0
  // when there are none. The tests that call it use a stalled_keyring, so jobs do not finish and
  // vanish between the listing and file_size, which throws for a missing file.
  long long n = 0;
  for (const auto& d : std::filesystem::directory_iterator(s.dir.file("work")))
    if (d.is_directory() && d.path().filename().string().rfind("pgpq", 0) == 0)
      for (const auto& f : std::filesystem::directory_iterator(d.path()))
        if (f.path().extension() == ".job") n += (long long)f.file_size();
  return n;
}

// A keyring gpgv waits on: the checks it starts never end on their own
// within a test, so the queue fills as a flood would fill it. Made before
// the server, it outlives it: at the end the checks still waiting are let
// go (they read an empty keyring and end), so none outlives the test.
struct stalled_keyring {
  // The order of the members matters: home is made from dir and fifo from home, and members are
  // initialised as declared.
  temp_dir dir;
  std::string home = dir.file("stalled");
  std::string fifo = home + "/trustedkeys.gpg";
  stalled_keyring() {
    std::filesystem::create_directories(home);
    // gpgv looks for trustedkeys.gpg by default. With a FIFO under that name, its open for reading
    // blocks until something opens the other end for writing.
    mkfifo(fifo.c_str(), 0600);
  }
  ~stalled_keyring() {
    // Each open lets every gpgv waiting then go; it fails once none holds it.
    for (int tries = 0; tries < 500; tries++) {
      // Opened for writing without blocking, a FIFO fails at once when nobody is reading it, which
      // ends the loop. When the open succeeds, the waiting readers wake, and the close that
      // follows gives them end of file. With 10 ms between them, the 500 tries last about 5
      // seconds at most.
      int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) break;
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

// Moves on by one byte after a match, so overlapping matches count as well: "aa" occurs twice in
// "aaa".
size_t times_in(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A flood of control messages whose checks wait: each peer's queue and the
// whole queue stop at their bounds, the articles are all stored, and each
// bound is logged once.
TEST(control_e2e, the_signature_queue_is_bounded_per_peer_and_in_total) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  stalled_keyring keys;
  control_server s;
  s.access = "127.0.0.*:rpi:::*\n";
  // The two limits are in KB: 20 for one peer and 30 for all, as the comparisons with 20 * 1024
  // and 30 * 1024 below show.
  s.begin("PGPPATH " + keys.home + "\nPGP_QUEUE_PEER 20\nPGP_QUEUE_MAX 30\n", three_groups,
          "newgroup:*:*:verify-control@test.example,doit\n");
  std::vector<std::string> ids;
  for (int i = 0; i < 40; i++) {
    std::string id = "<flood" + std::to_string(i) + "@peer.one>";
    ids.push_back(id);
    ASSERT_EQ(s.offer(id, waiting_newgroup(id, "flood.one" + std::to_string(i))), "235 article transferred ok\r\n");
  }
  long long from_one = queued_bytes(s);
  // The upper bound checks the limit; the lower one shows that the queue really filled, since an
  // empty queue would also stay under 20 KB.
  EXPECT_LE(from_one, 20 * 1024);
  EXPECT_GT(from_one, 10 * 1024);
  // Another peer still gets room, up to the total.
  int other = connect_from("127.0.0.7", "127.0.0.1", s.port);
  ASSERT_GE(other, 0);
  ASSERT_EQ(tcp_read_line(other, reply_wait_ms).substr(0, 2), "20");
  for (int i = 0; i < 30; i++) {
    std::string id = "<flood" + std::to_string(i) + "@peer.two>";
    ids.push_back(id);
    ASSERT_EQ(ihave(other, id, waiting_newgroup(id, "flood.two" + std::to_string(i))), "235 article transferred ok\r\n");
  }
  close(other);
  // The first peer's jobs are still there because the checks are stalled, so the second peer adds
  // to them. It may fill what remains up to 30 KB, not a full 20 KB of its own.
  long long all = queued_bytes(s);
  EXPECT_GT(all, from_one);
  EXPECT_LE(all, 30 * 1024);
  for (const std::string& id : ids) EXPECT_EQ(ask(s.fd, "STAT " + id + "\r\n").substr(0, 4), "223 ") << id;
  std::string log = s.flushed_log();
  // Many messages of each peer find the queue full, but exactly one line may come of each bound,
  // so that a flood does not fill the log too.
  EXPECT_EQ(times_in(log, "pgp: the signature checks queued from 127.0.0.1 hold "), 1u) << log;
  EXPECT_EQ(times_in(log, "pgp: the signature checks queued hold "), 1u) << log;
}

// The processes whose command line holds the text.
int processes_naming(const std::string& text) {
  int n = 0;
  // Looks through the command lines in /proc. Callers pass the path of their own temporary
  // keyring, which keeps out any gpgv started for something else.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = read_file(e.path().string() + "/cmdline");
    if (cmdline.find(text) != std::string::npos) n++;
  }
  return n;
}

// The server stops the checks still running when it ends: none outlives it,
// and their jobs stay queued for the next start.
TEST(control_e2e, the_checks_running_at_shutdown_are_stopped_and_stay_queued) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  stalled_keyring keys;
  control_server s;
  s.begin("PGPPATH " + keys.home + "\n", three_groups, "newgroup:*:*:verify-control@test.example,doit\n");
  ASSERT_EQ(s.offer("<stop1@peer.one>", waiting_newgroup("<stop1@peer.one>", "stop.one")),
            "235 article transferred ok\r\n");
  int running = 0;
  // The check starts some time after the 235, so this waits up to 250 times 20 ms, 5 seconds, for
  // it. Stopping the server sooner would prove nothing about running checks.
  for (int tries = 0; tries < 250 && running == 0; tries++) {
    running = processes_naming(keys.home);
    if (running == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(running, 0) << "no check started";
  ASSERT_TRUE(s.stop());
  int left = 0;
  // Allows up to 2 seconds for the stopped processes to disappear from /proc. The stalled keyring
  // would hold them for good, so reaching 0 means that they were ended.
  for (int tries = 0; tries < 100; tries++) {
    left = processes_naming(keys.home);
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(left, 0) << "checks outlived the server";
  // The job file must still be there, since the check was cut short without a verdict.
  EXPECT_GT(queued_bytes(s), 0);
}

// The queue never takes the work area below WORKAREA_MIN: on a small work
// area of its own, nearly full, the checks stop being queued while the
// articles are still stored.
TEST(control_e2e, the_signature_queue_leaves_the_work_area_its_minimum) {
  // Mounting needs a namespace of the test's own. Outside one, the test hands over to
  // run_in_private_ns and returns; inside, it goes on below.
  if (!in_private_ns()) return run_in_private_ns("-rm");
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  stalled_keyring keys;
  control_server s;
  s.begin("PGPPATH " + keys.home + "\nWORKAREA_MIN 4\n", three_groups,
          "newgroup:*:*:verify-control@test.example,doit\n", [&] {
            // Gives work a file system of 8 MB, so that its free space can be set exactly and
            // other users of the disk do not change it.
            ASSERT_EQ(mount("tmpfs", s.dir.file("work").c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
          });
  // Filled up to 40 KB above the minimum.
  struct statvfs fs {};
  ASSERT_EQ(statvfs(s.dir.file("work").c_str(), &fs), 0);
  long long free_bytes = (long long)fs.f_bavail * (long long)fs.f_frsize;
  // Measured after the server has started, so its own files are already counted. With 8,000,000
  // bytes free, for example, the filler takes 3,960,000 and leaves 4,040,000. WORKAREA_MIN 4
  // counts as 4,000,000 bytes here, not 4 MiB.
  long long fill = free_bytes - (4000000 + 40000);
  ASSERT_GT(fill, 0);
  {
    FILE* f = std::fopen(s.dir.file("work/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::vector<char> block(65536, 'f');
    // The last write is cut to the bytes still wanted, so the filler has exactly the planned size;
    // left may end below zero.
    for (long long left = fill; left > 0; left -= (long long)block.size())
      std::fwrite(block.data(), 1, size_t(std::min<long long>(left, (long long)block.size())), f);
    // Closing writes out what is still buffered, so the space is really taken before the first
    // article is offered.
    std::fclose(f);
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 40; i++) {
    std::string id = "<small" + std::to_string(i) + "@peer.one>";
    ids.push_back(id);
    ASSERT_EQ(s.offer(id, waiting_newgroup(id, "small.g" + std::to_string(i))), "235 article transferred ok\r\n");
  }
  ASSERT_EQ(statvfs(s.dir.file("work").c_str(), &fs), 0);
  EXPECT_GE((long long)fs.f_bavail * (long long)fs.f_frsize, 4000000);
  // Forty jobs of 1,500 bytes would reach this figure; staying below it, with the free space above
  // its minimum, goes with the log line that queueing stopped.
  EXPECT_LT(queued_bytes(s), 40 * 1500);
  for (const std::string& id : ids) EXPECT_EQ(ask(s.fd, "STAT " + id + "\r\n").substr(0, 4), "223 ") << id;
  std::string log = s.flushed_log();
  EXPECT_EQ(times_in(log, "pgp: the work area would have less than WORKAREA_MIN free"), 1u) << log;
}

// Of the three groups one does not exist, one has status d and one is live. The replies are all
// 235, so the difference shows in the log and in what can still be selected.
TEST(control_e2e, rmgroup_of_unknown_deleted_and_existing_groups) {
  control_server s;
  s.begin("", three_groups + "misc.gone 0 1 d\n", "rmgroup:*:misc.*:doit\n");
  auto rm = [&](const std::string& id, const std::string& group) {
    return s.offer(id, article(id, "misc.one",
                               "Control: rmgroup " + group + "\r\nApproved: a@example.org\r\n"));
  };
  EXPECT_EQ(rm("<rm1@x>", "misc.nothere"), "235 article transferred ok\r\n");
  EXPECT_EQ(rm("<rm2@x>", "misc.gone"), "235 article transferred ok\r\n");
  EXPECT_EQ(rm("<rm3@x>", "misc.three"), "235 article transferred ok\r\n");
  EXPECT_EQ(s.group("misc.three"), "411");
  EXPECT_EQ(s.group("misc.one"), "211");
  std::string log = s.flushed_log();
  EXPECT_TRUE(has(log, "control: dropping rmgroup for nonexistent group (misc.nothere)")) << log;
  EXPECT_TRUE(has(log, "control: dropping rmgroup for deleted group (misc.gone)")) << log;
  EXPECT_TRUE(has(log, "control: action=doit, rmgroup misc.three")) << log;
  EXPECT_TRUE(has(s.logfile("control_rmgroup.doit"),
                  "kestrick rmgroup misc.three # poster@example.org \n"));
}

// ---- Cancels ---------------------------------------------------------------

struct cancel_case : control_server {
  // Stores the article in the groups; its number in each.
  std::vector<std::string> store(const std::string& id, const std::string& groups) {
    // A failure is noted but does not stop the helper, because ASSERT cannot be used in a function
    // that returns a value.
    EXPECT_EQ(offer(id, article(id, groups, "")), "235 article transferred ok\r\n");
    std::vector<std::string> numbers;
    size_t at = 0;
    while (at <= groups.size()) {
      size_t comma = groups.find(',', at);
      if (comma == std::string::npos) comma = groups.size();
      std::string g = groups.substr(at, comma - at);
      std::string reply = ask(fd, "GROUP " + g + "\r\n");
      // The reply has the form "211 count low high name". Starting at 4, the first find reaches
      // the blank after count and the second the blank after low, so "211 2 1 2 misc.one" leaves
      // "2 misc.one" and then "2". The article was stored just now, so the highest number is its
      // own.
      std::string high = reply.substr(reply.find(' ', reply.find(' ', 4) + 1) + 1);
      high = high.substr(0, high.find(' '));
      numbers.push_back(high);
      at = comma + 1;
    }
    return numbers;
  }
  std::string cancel(const std::string& id, const std::string& target,
                     const std::string& path = "peer.example!relay.example!far.example!not-for-mail",
                     const std::string& word = "cancel ") {
    // The word includes its blank by default, so a test can pass "cancel" alone and get "Control:
    // cancel<id>". The sender is the same as that of the articles made by store.
    return offer(id, article(id, "misc.one", "Control: " + word + target + "\r\n", "cancel\r\n", path,
                             "Poster <poster@example.org>"));
  }
};

TEST(control_e2e, a_cancel_removes_a_crosspost_from_every_group) {
  cancel_case s;
  s.begin("", three_groups);
  // The numbers have to be noted before the cancel, while the article can still be found as the
  // highest in each group.
  auto numbers = s.store("<x3@peer>", "misc.one,misc.two,misc.three");
  s.store("<keep@peer>", "misc.one");
  EXPECT_EQ(s.cancel("<can1@x>", "<x3@peer>"), "235 article transferred ok\r\n");
  EXPECT_EQ(ask(s.fd, "ARTICLE <x3@peer>\r\n").substr(0, 4), "430 ");
  const char* groups[] = {"misc.one", "misc.two", "misc.three"};
  for (int i = 0; i < 3; i++) {
    // ARTICLE with a number works on the selected group, so each group is selected first; the
    // cancelled article must be gone by number as well as by message-id.
    ask(s.fd, std::string("GROUP ") + groups[i] + "\r\n");
    EXPECT_EQ(ask(s.fd, "ARTICLE " + numbers[size_t(i)] + "\r\n").substr(0, 4), "423 ") << groups[i];
  }
  EXPECT_EQ(ask(s.fd, "STAT <keep@peer>\r\n").substr(0, 4), "223 ");
  // cancel<id> without a blank, from a Path of two elements.
  s.store("<x4@peer>", "misc.four");
  EXPECT_EQ(s.cancel("<can2@x>", "<x4@peer>", "local.example!not-for-mail", "cancel"),
            "235 article transferred ok\r\n");
  EXPECT_EQ(ask(s.fd, "STAT <x4@peer>\r\n").substr(0, 4), "430 ");
  std::string log = s.flushed_log();
  EXPECT_TRUE(has(log, "Inserting space in control message")) << log;
  EXPECT_TRUE(has(log, "Probably a local cancel, so telling slaves")) << log;
  // The first and the last match are the same, so the line was logged once: the cancel with the
  // two-element Path counted as local, the one with four elements did not.
  EXPECT_EQ(log.find("Probably a local cancel"), log.rfind("Probably a local cancel")) << log;
}

// With nothing to cancel, the cancel article itself is refused with 437, but its target is
// remembered. A later offer of either id is turned down with 435, before any text is sent.
TEST(control_e2e, a_cancel_of_an_unknown_id_blocks_it) {
  cancel_case s;
  s.begin("", three_groups);
  EXPECT_EQ(s.cancel("<can3@x>", "<later@peer>").substr(0, 4), "437 ");
  EXPECT_EQ(ask(s.fd, "IHAVE <later@peer>\r\n").substr(0, 4), "435 ");
  EXPECT_EQ(ask(s.fd, "IHAVE <can3@x>\r\n").substr(0, 4), "435 ");
}

TEST(control_e2e, the_cancel_settings_decide) {
  struct Case {
    std::string setting;
    std::string path;
    std::string reply;      // to the cancel article
    bool cancelled;
    // Left empty where no particular log line is expected; the log is not looked at then.
    std::string log_line;
  };
  const std::string far = "peer.example!relay.example!far.example!not-for-mail";
  // The reply and the effect are separate: CANCEL_DISABLE accepts the cancel and keeps the target,
  // CANCEL_REJECT refuses it and keeps the target, CANCEL_REJECT_AFTER refuses it though the
  // target is gone. The last case differs only in its short Path, which makes the cancel local and
  // so accepted.
  const Case cases[] = {
      {"CANCEL_USERS *@trusted.example\n", far, "437 ", false,
       "cancel: Cancels only allowed from {*@trusted.example} {poster@example.org}"},
      {"CANCEL_USERS *@example.org\n", far, "235 ", true, "Cancel: misc.one:"},
      {"CANCEL_REJECT true\n", far, "437 ", false, ""},
      {"CANCEL_DISABLE true\n", far, "235 ", false, ""},
      {"CANCEL_REJECT_AFTER true\n", far, "437 ", true, ""},
      {"CANCEL_REJECT_AFTER true\n", "local.example!not-for-mail", "235 ", true,
       "Looks like a local control message so not rejecting after actioning"},
  };
  // Each case gets a server of its own, which is why the same message-ids can be used again.
  for (const Case& c : cases) {
    cancel_case s;
    s.begin(c.setting, three_groups);
    s.store("<t1@peer>", "misc.one");
    EXPECT_EQ(s.cancel("<tc@x>", "<t1@peer>", c.path).substr(0, 4), c.reply) << c.setting;
    EXPECT_EQ(ask(s.fd, "STAT <t1@peer>\r\n").substr(0, 4), c.cancelled ? "430 " : "223 ")
        << c.setting;
    if (!c.log_line.empty()) {
      std::string log = s.flushed_log();
      // The expected lines are not all in the main log, so torva.in is searched along with it.
      log += s.logfile("torva.in");
      EXPECT_TRUE(has(log, c.log_line)) << c.setting << log;
    }
  }
}

// ---- checkgroups -----------------------------------------------------------

const std::string tree_groups =
    "misc.one 0 1 y\n"
    "comp.lang.c 0 1 y\ncomp.lang.go 0 1 y\ncomp.old 0 1 y\ncomp.gone 0 1 d\nsci.keep 0 1 y\n";

// The list names comp groups only, so the server works with the mask comp.* and must leave
// sci.keep and misc.one alone. comp.lang.rust is new, comp.gone comes back from status d, and
// comp.lang.go and comp.old go because they are not listed.
TEST(control_e2e, the_managers_checkgroups_file_trims_the_tree) {
  control_server s;
  s.begin("", tree_groups);
  // The list starts after a header and a blank line, as in an article. "(Moderated)" at the end of
  // a description makes the new group moderated.
  s.dir.write("conf/list.txt",
              "Dummy: header\n\ncomp.lang.c\tThe C language.\ncomp.lang.rust\tRust (Moderated)\n"
              "comp.gone\tBack again.\n");
  EXPECT_EQ(s.fcmd("checkgroups list.txt"),
            "You can use kestrick undelete \"group.names.*\" to undo any unwanted deletes\r\n"
            "File processed ok, check check.log for details \r\n" + done);
  EXPECT_EQ(s.status("comp.lang.c"), 'y');
  EXPECT_EQ(s.status("comp.lang.rust"), 'm');
  EXPECT_EQ(s.status("comp.gone"), 'y');
  EXPECT_EQ(s.group("comp.lang.go"), "411");
  EXPECT_EQ(s.group("comp.old"), "411");
  EXPECT_EQ(s.group("sci.keep"), "211");
  EXPECT_EQ(s.group("misc.one"), "211");
  std::string check = s.logfile("check.log");
  EXPECT_TRUE(has(check, "control: Check groups for {comp.*} \n")) << check;
  EXPECT_TRUE(has(check, "Newgroup comp.lang.rust m\n")) << check;
  EXPECT_TRUE(has(check, "rmgroup comp.old\n")) << check;
  // The two added are comp.lang.rust and the revived comp.gone, the two deleted comp.lang.go and
  // comp.old; comp.lang.c is in both lists and counts for neither.
  EXPECT_TRUE(check.ends_with("checkgroups completed, 2 groups deleted, 2 groups added \n")) << check;
  EXPECT_EQ(s.fcmd("checkgroups ../x"),
            "You can use kestrick undelete \"group.names.*\" to undo any unwanted deletes\r\n"
            "500 Cannot read {" + s.dir.file("conf/../x") + "}, it must be in the config directory\r\n" +
                done);
}

TEST(control_e2e, a_checkgroups_message_stays_inside_its_mask) {
  control_server s;
  // The deleted group at index 0 comes back when listed.
  s.begin("", "comp.zero 0 1 d\n" + tree_groups,
          "checkgroups:*@example.org:comp.lang.*:doit\n");
  // Two names fall under comp.lang.* and two do not, so one body shows both what a mask lets
  // through and what it holds back.
  std::string body =
      "comp.lang.c\tThe C language.\ncomp.zero\tZero is back.\ncomp.lang.new\tNew one.\n"
      "comp.other\tOutside the mask.\n";
  // There is no Approved header here, and the message is acted on all the same, unlike a newgroup.
  EXPECT_EQ(s.offer("<cg1@x>", article("<cg1@x>", "comp.lang.c", "Control: checkgroups\r\n", body)),
            "235 article transferred ok\r\n");
  EXPECT_EQ(s.status("comp.lang.new"), 'y');
  EXPECT_EQ(s.group("comp.lang.go"), "411");  // in the mask, not listed
  EXPECT_EQ(s.group("comp.old"), "211");      // outside the mask
  EXPECT_EQ(s.group("comp.zero"), "411");     // listed, but outside the mask
  std::string check = s.logfile("check.log");
  EXPECT_TRUE(has(check, "Not part of mask in control.conf (comp.lang.*) (comp.other)\n")) << check;

  // The same body with a mask of * on a fresh server: the names held back before are now created,
  // and comp.old, which is not listed, is removed.
  control_server t;
  t.begin("", "comp.zero 0 1 d\n" + tree_groups, "checkgroups:*:*:doit\n");
  EXPECT_EQ(t.offer("<cg2@x>", article("<cg2@x>", "comp.lang.c", "Control: checkgroups\r\n", body)),
            "235 article transferred ok\r\n");
  EXPECT_EQ(t.status("comp.zero"), 'y');
  EXPECT_EQ(t.status("comp.other"), 'y');
  EXPECT_EQ(t.group("comp.old"), "411");
}

TEST(control_e2e, thirtyone_faulty_lines_end_the_list) {
  control_server s;
  s.begin("CHECKGROUPS_EMAIL true\n", tree_groups);
  std::string list = "X: y\n\ncomp.lang.c\tThe C language.\n";
  // One more than the 30 faulty lines that are put up with, so the list counts as ended before
  // comp.lang.go is reached.
  for (int i = 0; i < 31; i++) list += "x\tnot a name\n";
  list += "comp.lang.go\tAfter the end.\n";
  s.dir.write("conf/list.txt", list);
  EXPECT_TRUE(has(s.fcmd("checkgroups list.txt"), "File processed ok"));
  EXPECT_EQ(s.group("comp.lang.go"), "411");
  EXPECT_EQ(s.group("comp.lang.c"), "211");
  std::string check = s.logfile("check.log");
  EXPECT_TRUE(has(check, "Found more than 30 dud lines in checkgroups, assuming we are at the end "
                         "of the message"))
      << check;
  // comp.lang.go is deleted although the file names it, because its line comes after the assumed
  // end; comp.old is the other one. comp.gone already has status d and does not count.
  EXPECT_TRUE(check.ends_with("checkgroups completed, 2 groups deleted, 0 groups added \n")) << check;
  std::string mails = s.mails();
  EXPECT_TRUE(has(mails, "To: " + MANAGER + "\r\n")) << mails;
  EXPECT_TRUE(has(mails, "Subject: Checkgroups Log\r\n")) << mails;
  EXPECT_TRUE(has(mails, "rmgroup comp.lang.go\r\n")) << mails;
}

// ---- version and sendsys ---------------------------------------------------

TEST(control_e2e, version_and_sendsys_answer_by_mail) {
  control_server s;
  s.begin("", three_groups, "version:*:*:doit\nsendsys:*:*:doit\n");
  // Written after the server has started, so the file must be read when the question comes in, not
  // at start.
  s.dir.write("conf/version.file", "This is the version answer.\n");
  EXPECT_EQ(s.offer("<ver1@x>", article("<ver1@x>", "misc.one", "Control: version\r\n", "v\r\n",
                                        "peer.example!relay.example!far.example!not-for-mail",
                                        "Asker <asker@example.net>")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(s.offer("<sys1@x>", article("<sys1@x>", "misc.one", "Control: sendsys\r\n", "s\r\n",
                                        "peer.example!relay.example!far.example!not-for-mail",
                                        "Asker <asker@example.net>")),
            "235 article transferred ok\r\n");
  std::string mails = s.mails();
  EXPECT_TRUE(has(mails, "To: asker@example.net\r\nFrom: ")) << mails;
  EXPECT_TRUE(has(mails, "Subject: Version 5.4c3 (T500)\r\n")) << mails;
  EXPECT_TRUE(has(mails, "This is the version answer.")) << mails;
  EXPECT_TRUE(has(mails, "Subject: Response to your sendsys request\r\n")) << mails;
  EXPECT_TRUE(has(s.logfile("control_version.doit"), "# Other  doit asker@example.net version \n"));

  // Without the file there must be no version answer. The mails already there are removed as well,
  // since the first answer would otherwise still be found, and the new request needs an id that
  // was not used before.
  std::filesystem::remove(s.dir.file("conf/version.file"));
  for (const auto& e : std::filesystem::directory_iterator(s.dir.file("work")))
    if (e.path().filename().string().rfind("local_", 0) == 0) std::filesystem::remove(e.path());
  EXPECT_EQ(s.offer("<ver2@x>", article("<ver2@x>", "misc.one", "Control: version\r\n", "v\r\n",
                                        "peer.example!relay.example!far.example!not-for-mail",
                                        "Asker <asker@example.net>")),
            "235 article transferred ok\r\n");
  EXPECT_FALSE(has(s.mails(), "Version 5.4c3")) << s.mails();
}

// ---- What a signature licenses ---------------------------------------------

// A control message signed by the hierarchy's own key over the wrong
// headers: Control: left out of the signed list and rewritten to remove a
// group, or the message-id left out so that the message could come again
// under a new id. Both are stored and logged, neither is obeyed; the same
// message signed over both is.
TEST(control_e2e, a_signature_licenses_only_the_headers_it_covers) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("Hierarchy Admin <control@test.example>");
  ASSERT_TRUE(keys.ok);
  control_server s;
  s.begin("PGPPATH " + keys.home + "\n", three_groups,
          "rmgroup:*:*:verify-control@test.example,doit\n");
  auto rmgroup = [](const std::string& id, const std::string& group, const std::string& list) {
    signed_control c = signed_command(id, "rmgroup " + group, "Remove it.\n");
    // Replaces the list before build runs, so the signature is good in itself and merely covers
    // fewer headers.
    c.list = list;
    return c;
  };
  signed_control no_control = rmgroup("<cov1@test.example>", "misc.two", "Subject,From");
  EXPECT_EQ(s.offer(no_control.id, no_control.build(keys)), "235 article transferred ok\r\n");
  signed_control no_id = rmgroup("<cov2@test.example>", "misc.three", "Subject,Control,From,Date");
  EXPECT_EQ(s.offer(no_id.id, no_id.build(keys)), "235 article transferred ok\r\n");
  signed_control whole =
      rmgroup("<cov3@test.example>", "misc.four", "Subject,Control,Message-ID,From,Date");
  EXPECT_EQ(s.offer(whole.id, whole.build(keys)), "235 article transferred ok\r\n");

  // The fully covered message was offered last; once it is obeyed, the two before it have had
  // their chance to act.
  EXPECT_TRUE(eventually([&] { return s.group("misc.four") == "411"; }));
  std::string log = s.flushed_log();
  EXPECT_TRUE(has(log, "pgp: signature does not cover Control, not acting on <cov1@test.example>"))
      << log;
  EXPECT_TRUE(
      has(log, "pgp: signature does not cover Message-ID, not acting on <cov2@test.example>"))
      << log;
  EXPECT_EQ(s.group("misc.two"), "211");
  EXPECT_EQ(s.group("misc.three"), "211");
  EXPECT_FALSE(has(log, "control: action=doit, rmgroup misc.two")) << log;
  EXPECT_FALSE(has(log, "control: action=doit, rmgroup misc.three")) << log;
  for (const char* id : {"<cov1@test.example>", "<cov2@test.example>"})
    EXPECT_EQ(ask(s.fd, std::string("STAT ") + id + "\r\n").substr(0, 4), "223 ") << id;
}

// verify-NAME names one key: a second trusted key whose user id merely
// contains the name does not pass for it, whatever it signs.
TEST(control_e2e, verify_names_the_whole_user_id_or_address) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("Hierarchy Admin <control@test.example>");
  test_keyring mallory("Mallory <control@test.example.evil>");
  ASSERT_TRUE(keys.ok && mallory.ok);
  ASSERT_TRUE(keys.trust(mallory));
  control_server s;
  s.begin("PGPPATH " + keys.home + "\n", tree_groups,
          "newgroup:*:*:verify-control@test.example,doit\n"
          "checkgroups:*:*:verify-control@test.example,doit\n");
  signed_control fake = signed_newgroup("<mal1@test.example>", "comp.mallory");
  EXPECT_EQ(s.offer(fake.id, fake.build(mallory)), "235 article transferred ok\r\n");
  signed_control list = signed_command("<mal2@test.example>", "checkgroups",
                                        "comp.lang.c\tThe C language.\ncomp.evil\tMallory's own.\n");
  EXPECT_EQ(s.offer(list.id, list.build(mallory)), "235 article transferred ok\r\n");
  // The hierarchy's own key, whose user id holds the name as its address.
  signed_control good = signed_newgroup("<mal3@test.example>", "comp.good");
  EXPECT_EQ(s.offer(good.id, good.build(keys)), "235 article transferred ok\r\n");

  EXPECT_TRUE(eventually([&] { return s.group("comp.good") == "211"; }));
  std::string log = s.flushed_log();
  for (const char* text : {"newgroup comp.mallory", "checkgroups"})
    EXPECT_TRUE(has(log, std::string("control: signed by {Mallory <control@test.example.evil>}, "
                                     "not by {control@test.example}, not acting on ") +
                             text))
        << text << log;
  // comp.evil would have been created by the list, and comp.lang.go and comp.old removed for not
  // being on it; all three as before means that no part of the list was carried out.
  EXPECT_EQ(s.group("comp.mallory"), "411");
  EXPECT_EQ(s.group("comp.evil"), "411");
  EXPECT_EQ(s.group("comp.lang.go"), "211");
  EXPECT_EQ(s.group("comp.old"), "211");
}

// A flood of cheaply forged control messages does not starve the checks:
// every one of them waits its turn on disk, several gpgv run at once, and
// a genuine newgroup sent behind a thousand of them is obeyed within a
// bounded time.
TEST(control_e2e, a_flood_of_forged_signatures_only_delays_a_genuine_newgroup) {
  if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
  test_keyring keys("Hierarchy Admin <control@test.example>");
  ASSERT_TRUE(keys.ok);
  control_server s;
  s.begin("PGPPATH " + keys.home + "\n", three_groups,
          "newgroup:*:*:verify-control@test.example,doit\n");
  // One real signature to borrow: it covers another text, so it fails.
  signed_control donor = signed_newgroup("<donor@test.example>", "a.donor");
  std::string donor_text = donor.build(keys);
  size_t sig = donor_text.find("X-PGP-Sig: ");
  ASSERT_NE(sig, std::string::npos);
  // build puts X-PGP-Sig last in the head, so the cut from there to the blank line holds that
  // header and its continuation lines and nothing else. The + 2 keeps the CR LF of the last line.
  std::string sig_lines = donor_text.substr(sig, donor_text.find("\r\n\r\n") - sig + 2);

  constexpr int FLOOD = 1000;
  tcp_send(s.fd, "MODE STREAM\r\n");
  ASSERT_EQ(tcp_read_line(s.fd, 5000).substr(0, 4), "203 ");
  int taken = 0, sent = 0;
  for (int answered = 0; answered < FLOOD; answered++) {
    // Keeps between 25 and 50 messages unanswered, so neither side gets stuck with full buffers
    // while the other writes. The first round sends 50; after 26 replies 24 are open, and the next
    // batch brings the total sent to 76.
    if (sent - answered < 25) {
      std::string batch;
      for (; sent < FLOOD && sent - answered < 50; sent++) {
        std::string id = "<flood" + std::to_string(sent) + "@test.example>";
        signed_control c = signed_newgroup(id, "a.flood" + std::to_string(sent));
        // TAKETHIS sends the text at once, so the closing dot line is added here. Lines are not
        // dot-stuffed, which holds as long as no line of the message starts with a dot.
        batch += "TAKETHIS " + id + "\r\n" + c.build(keys, "", sig_lines) + ".\r\n";
      }
      tcp_send(s.fd, batch);
    }
    std::string reply = tcp_read_line(s.fd, 30000);
    ASSERT_FALSE(reply.empty()) << answered;
    if (reply.substr(0, 4) == "239 ") taken++;
  }
  EXPECT_EQ(taken, FLOOD);
  signed_control good = signed_newgroup("<genuine@test.example>", "a.genuine");
  tcp_send(s.fd, "TAKETHIS " + good.id + "\r\n" + good.build(keys) + ".\r\n");
  EXPECT_EQ(tcp_read_line(s.fd, 30000), "239 <genuine@test.example> article transferred ok\r\n");

  // Up to three minutes, since the genuine message may have to wait for the thousand checks queued
  // before it.
  EXPECT_TRUE(eventually([&] { return s.group("a.genuine") == "211"; }, 180000));
  std::string log = s.flushed_log();
  // The flood must fit in the queue at its default limits; the log is cut to 2,000 characters in
  // the failure message because a thousand refusals make it long.
  EXPECT_FALSE(has(log, "signature checks waiting already")) << log.substr(0, 2000);
  EXPECT_TRUE(has(log, "pgp: Signature not verified, not acting on <flood0@test.example>"));
  EXPECT_EQ(s.group("a.flood0"), "411");
}

// Names a group may not be created under, whichever road asks: a control
// newgroup and a checkgroups list. Each refusal is logged with its reason;
// check.log counts only the groups really made.
TEST(control_e2e, invalid_group_names_are_refused_with_a_reason) {
  control_server s;
  s.begin("", tree_groups, "newgroup:*:*:doit\ncheckgroups:*:*:doit\n");
  // One name for each kind of fault: empty parts at the end, middle and start, quotes, dots alone,
  // slashes, and a length of 305 characters.
  const std::string bad[] = {"hier.", "a..b", "a\"b", "it's.here", "..", "a/../../evil",
                             ".lead", std::string(300, 'x') + ".long"};
  int n = 0;
  for (const std::string& name : bad) {
    // The id is numbered because the names themselves could not stand in a message-id.
    std::string id = "<bad" + std::to_string(n++) + "@x>";
    EXPECT_EQ(s.offer(id, newgroup(id, "newgroup " + name)), "235 article transferred ok\r\n")
        << name;
  }
  // A good name still passes.
  EXPECT_EQ(s.offer("<good@x>", newgroup("<good@x>", "newgroup a.fine")),
            "235 article transferred ok\r\n");
  EXPECT_EQ(s.group("a.fine"), "211");
  std::string log = s.flushed_log();
  for (const std::string& name : bad) {
    std::string lower = name;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Compares at most the first 80 characters, so the line for the 305-character name does not
    // have to quote it whole.
    EXPECT_TRUE(has(log, "control: refusing newgroup " + lower.substr(0, 80))) << name << log;
    EXPECT_FALSE(has(log, "control: action=doit, newgroup " + lower + " ")) << name;
    EXPECT_EQ(s.status(lower), 0) << name;
  }
  EXPECT_TRUE(has(log, "control: refusing newgroup hier., the name has an empty component"))
      << log;
  EXPECT_TRUE(has(log, "control: refusing newgroup a\"b, the name holds the character '\"'"))
      << log;
  EXPECT_TRUE(has(log, "the name is longer than 98 characters")) << log;

  // The live comp groups are all listed, so nothing is deleted. Three of the four new names are
  // refused, which leaves comp.new as the one group added in the closing line.
  std::string body =
      "comp.lang.c\tThe C language.\ncomp.lang.go\tGo.\ncomp.old\tOld.\n"
      "comp.bad.\tTrailing dot.\ncomp..double\tEmpty part.\ncomp.q\"uote\tQuote.\n"
      "comp.new\tReally new.\n";
  EXPECT_EQ(s.offer("<cgbad@x>", article("<cgbad@x>", "comp.lang.c", "Control: checkgroups\r\n",
                                         body)),
            "235 article transferred ok\r\n");
  EXPECT_EQ(s.status("comp.new"), 'y');
  std::string check = s.logfile("check.log");
  EXPECT_TRUE(has(check, "Refusing group name (comp.bad.), the name has an empty component\n"))
      << check;
  EXPECT_TRUE(has(check, "Refusing group name (comp..double), the name has an empty component\n"))
      << check;
  EXPECT_TRUE(has(check, "Refusing group name (comp.q\"uote), the name holds the character '\"'\n"))
      << check;
  EXPECT_FALSE(has(check, "Newgroup comp.bad.")) << check;
  EXPECT_TRUE(check.ends_with("checkgroups completed, 0 groups deleted, 1 groups added \n")) << check;
  for (const char* name : {"comp.bad.", "comp..double", "comp.q\"uote"})
    EXPECT_EQ(s.status(name), 0) << name;
}
