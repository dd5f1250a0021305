// End-to-end: the manager's article words on a real torva on loopback.
// Articles arrive by IHAVE; the manager finds, inspects, deletes, cancels,
// refuses and forgets them, copies and moves them between groups, writes
// them to a bag file and removes an old spool tree, and a reader sees the
// result. The words go over the NNTP port as fcmd lines, and once through
// kestrick.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kestrick_run.h"
#include "tests/e2e/manager_link.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

const std::string& PW = manager_password;
const std::string& done = manager_done;



struct article_text {
  std::string groups;
  std::string id;
  std::string subject;
  std::string extra = "";  // further header lines, each ending in CR LF
  std::string body = "";
};

std::string article(const article_text& a) {
  return "From: tester <t@example.org>\r\nNewsgroups: " + a.groups + "\r\nSubject: " + a.subject +
         "\r\nMessage-ID: " + a.id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n" +
         a.extra + "\r\n" + (a.body.empty() ? "body of " + a.id + "\r\n" : a.body);
}

// Offers the article by IHAVE; true when it was taken.
bool offer(int fd, const article_text& a) {
  if (ask(fd, "IHAVE " + a.id + "\r\n").substr(0, 4) != "335 ") return false;
  return ask(fd, article(a) + ".\r\n") == "235 article transferred ok\r\n";
}

bool offer(int fd, const std::string& groups, const std::string& id,
           const std::string& subject = "plain") {
  return offer(fd, article_text{groups, id, subject});
}

// The reply code of ARTICLE for the id or number.
std::string code_of(int fd, const std::string& what) {
  std::string reply = ask_all(fd, "ARTICLE " + what + "\r\n");
  return reply.substr(0, 3);
}

// The code of ARTICLE group:number, read from within the group.
std::string code_in(int fd, const std::string& group, int n) {
  ask(fd, "GROUP " + group + "\r\n");
  return code_of(fd, std::to_string(n));
}

// The article in control.cancel that cancels the id; empty when none.
std::string control_cancel_of(int fd, const std::string& id) {
  std::string group = ask(fd, "GROUP control.cancel\r\n");
  int count = 0, low = 0, high = 0;
  if (std::sscanf(group.c_str(), "211 %d %d %d", &count, &low, &high) != 3) return "";
  for (int n = low; n <= high; n++) {
    std::string text = ask_all(fd, "ARTICLE " + std::to_string(n) + "\r\n");
    if (text.find("\r\nControl: cancel " + id + "\r\n") != std::string::npos) return text;
  }
  return "";
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}


// Groups with their gids (the twelfth field): rec.a 1, rec.b 2,
// comp.lang.c 3, copy.to 12 and the moderated mod.a 5. Numbers start at 2
// (a new group's counter), in big.one at 10.
const std::string groups =
    "rec.a 0 1 y n 0 0 0 0 0 0 1 0 0\n"
    "rec.b 0 1 y n 0 0 0 0 0 0 2 0 0\n"
    "comp.lang.c 0 1 y n 0 0 0 0 0 0 3 0 0\n"
    "big.one 9 10 y n 0 0 0 0 0 0 4 0 0\n"
    "mod.a 0 1 m n 0 0 0 0 0 0 5 0 0\n"
    "copy.to 0 1 y n 0 0 0 0 0 0 12 0 0\n";

struct article_server : torva_server {
  int fd = -1;
  void begin(const std::string& extra = "") {
    configure("127.0.0.1:rpi:::*\n", extra);
    dir.write("work/active.dat", "TORVA V4.0\n" + groups);
    dir.write_private("work/kestrick.pass", PW + "\n");
    start();
    fd = connect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcp_read_line(fd, 5000).substr(0, 2), "20");
  }
  std::string flushed_log() {
    manager_fcmd(fd, "log 1");
    return log();
  }
  ~article_server() {
    if (fd >= 0) close(fd);
  }
};

TEST(manager_articles_e2e, single_article_words_answer_their_lines) {
  article_server s;
  s.begin();
  ASSERT_TRUE(offer(s.fd, "rec.a", "<known@x>"));
  ASSERT_TRUE(offer(s.fd, "rec.a", "<second@x>"));

  struct row {
    std::string words;
    std::string answer;
  } rows[] = {
      {"cancel <none@x>", "500 Item not found {<none@x>}\r\n"},
      {"killitem <none@x>", "500 Item not found {<none@x>}\r\n"},
      {"killone no.such 1", "500 Item not found {no.such}\r\n"},
      {"delete_items no.such 1 5",
       "500 Item not found {no.such}\r\nUsage: kestrick delete_items group.name from to\r\n"},
      {"histforget <none@x>", "500 Item NOT FOUND\r\n"},
      {"cancelitem <none@x>", "500 Item not found {<none@x>}\r\n"},
      {"reject <known@x>", "Item already in history file {<known@x>}\r\n"},
      {"reject <new@x>", "Item will be refused in future {<new@x>}\r\n"},
      {"showinfo No.Such 3", "500 Item not found, group or mid=(no.such) num=(3) \r\n"},
  };
  for (const row& r : rows) EXPECT_EQ(manager_fcmd(s.fd, r.words), r.answer + done) << r.words;

  // The refused id is refused from now on.
  EXPECT_EQ(ask(s.fd, "IHAVE <new@x>\r\n").substr(0, 4), "435 ");

  // A forgotten id is offered and taken again.
  EXPECT_EQ(ask(s.fd, "IHAVE <second@x>\r\n").substr(0, 4), "435 ");
  EXPECT_EQ(manager_fcmd(s.fd, "histforget <second@x>"),
            "Item temporarily removed from history (so it will be accepted next time it is "
            "offerred)\r\n" + done);
  EXPECT_TRUE(offer(s.fd, "rec.b", "<second@x>"));

  for (std::string spec : {"<known@x>", "REC.A 2"}) {
    std::string info = manager_fcmd(s.fd, "showinfo " + spec);
    EXPECT_EQ(info.rfind("Found item rec.a 2 \r\n", 0), 0u) << info;
    EXPECT_NE(info.find("Index Entry ["), std::string::npos) << info;
    EXPECT_NE(info.find("Retrieved header successfully\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Retrieved body successfully\n"), std::string::npos) << info;
    // The history line only when the article was named by its id.
    EXPECT_EQ(info.find("<known@x>") != std::string::npos, spec[0] == '<') << info;
  }
  EXPECT_NE(manager_fcmd(s.fd, "iteminfo rec.a 2").find("Found item rec.a 2 \r\n"), std::string::npos);
}

TEST(manager_articles_e2e, deletes_reach_cross_posts_one_group_or_a_range) {
  article_server s;
  s.begin();
  ASSERT_TRUE(offer(s.fd, "rec.a,rec.b,comp.lang.c", "<cross@x>"));
  ASSERT_TRUE(offer(s.fd, "rec.a,rec.b", "<two@x>"));
  for (int i = 0; i < 11; i++) ASSERT_TRUE(offer(s.fd, "big.one", "<big" + std::to_string(i) + "@x>"));

  std::string kill = manager_fcmd(s.fd, "killitem <cross@x>");
  EXPECT_EQ(count_of(kill, "Kill cross post "), 3u) << kill;
  for (const char* line : {"Kill cross post rec.a:2\r\n", "Kill cross post rec.b:2\r\n",
                           "Kill cross post comp.lang.c:2\r\n"})
    EXPECT_NE(kill.find(line), std::string::npos) << kill;
  EXPECT_EQ(kill.rfind("Deleting item 2 from group rec.a\r\n", 0), 0u) << kill;
  for (const char* g : {"rec.a", "rec.b", "comp.lang.c"}) EXPECT_EQ(code_in(s.fd, g, 2), "423") << g;
  EXPECT_EQ(code_of(s.fd, "<cross@x>"), "430");

  // killone: gone from rec.a only.
  EXPECT_EQ(manager_fcmd(s.fd, "killone rec.a 3"), "Deleting item 3 from group rec.a\r\n" + done);
  EXPECT_EQ(code_in(s.fd, "rec.a", 3), "423");
  EXPECT_EQ(code_in(s.fd, "rec.b", 3), "220");
  // By id it is read where it is still listed, and killitem by id reaches
  // it there.
  EXPECT_EQ(ask(s.fd, "STAT <two@x>\r\n"), "223 3 <two@x> article retrieved - request text separately\r\n");
  EXPECT_EQ(code_of(s.fd, "<two@x>"), "220");
  std::string again = manager_fcmd(s.fd, "killitem <two@x>");
  EXPECT_EQ(again.rfind("Deleting item 3 from group rec.b\r\n", 0), 0u) << again;
  EXPECT_EQ(code_in(s.fd, "rec.b", 3), "423");
  EXPECT_EQ(code_of(s.fd, "<two@x>"), "430");

  // A range wider than the group is trimmed to it, and all of it goes.
  EXPECT_EQ(code_in(s.fd, "big.one", 10), "220");
  EXPECT_EQ(manager_fcmd(s.fd, "delete_items big.one 1 100"),
            "Deleting items 1-100 from group big.one\r\n" + done);
  for (int n = 10; n <= 20; n++) EXPECT_EQ(code_in(s.fd, "big.one", n), "423") << n;
  std::string log = s.flushed_log();
  EXPECT_NE(log.find("item_delete_range : trimmed from 1->10"), std::string::npos);
  EXPECT_NE(log.find("item_delete_range : trimmed to 100->20"), std::string::npos);
}

TEST(manager_articles_e2e, cancels_post_or_store_a_control_article) {
  article_server s;
  s.begin();
  ASSERT_TRUE(offer(s.fd, "rec.a", "<gone@x>"));
  ASSERT_TRUE(offer(s.fd, article_text{"mod.a", "<mod@x>", "moderated", "Approved: mod@example.org\r\n"}));
  ASSERT_TRUE(offer(s.fd, "rec.b", "<private@x>"));

  std::string c = manager_fcmd(s.fd, "cancel <gone@x>");
  EXPECT_EQ(c.rfind("\tCancelling item 2 from group rec.a\r\n\t\tFrom: tester <t@example.org>\r\n", 0),
            0u)
      << c;
  EXPECT_NE(c.find("\t\tMessage-ID: <gone@x>\r\n"), std::string::npos) << c;
  EXPECT_NE(c.find("\tArticle <gone@x> cancelled\r\n"), std::string::npos) << c;
  EXPECT_TRUE(eventually([&] { return code_of(s.fd, "<gone@x>") == "430"; }));

  // In a moderated group the cancel carries the approval of the poster.
  std::string m = manager_fcmd(s.fd, "cancel mod.a 2");
  EXPECT_NE(m.find("\tArticle <mod@x> cancelled\r\n"), std::string::npos) << m;
  EXPECT_TRUE(eventually([&] { return code_of(s.fd, "<mod@x>") == "430"; }));
  // The cancels are filed in control.cancel: only the moderated group's
  // carries an approval, and it is the poster's From.
  std::string gone_cancel = control_cancel_of(s.fd, "<gone@x>");
  std::string mod_cancel = control_cancel_of(s.fd, "<mod@x>");
  ASSERT_FALSE(gone_cancel.empty());
  ASSERT_FALSE(mod_cancel.empty());
  EXPECT_NE(mod_cancel.find("\r\nApproved: tester <t@example.org>\r\n"), std::string::npos) << mod_cancel;
  EXPECT_NE(mod_cancel.find("\r\nNewsgroups: mod.a\r\n"), std::string::npos) << mod_cancel;
  EXPECT_EQ(gone_cancel.find("Approved:"), std::string::npos) << gone_cancel;

  // cancelitem stores the cancel itself, as a local article.
  EXPECT_EQ(manager_fcmd(s.fd, "cancelitem <private@x>"),
            "Generating cancel for item 2 from group rec.b\r\n" + done);
  EXPECT_TRUE(eventually([&] { return code_of(s.fd, "<private@x>") == "430"; }));
  EXPECT_NE(s.flushed_log().find("Cancel successfully created"), std::string::npos);
}

TEST(manager_articles_e2e, copies_carry_the_target_gid_in_their_ids) {
  article_server s;
  s.begin();
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<root@x>", "Thread start"}));
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<reply@x>", "Re: Thread start",
                                       "References: <root@x> <other@y>\r\n"}));
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<misc@x>", "Something else"}));

  EXPECT_EQ(manager_fcmd(s.fd, "copy_item rec.a 3 no.such"),
            "500 Cannot find group (no.such), create it with kestrick newgroup command\r\n" + done);
  EXPECT_EQ(manager_fcmd(s.fd, "copy_item no.such 3 copy.to"), "500 Cannot find group (no.such)\r\n" + done);
  EXPECT_EQ(manager_fcmd(s.fd, "copy_item rec.a 3 copy.to"),
            "Coppied item rec.a:3 <12_reply@x> Re: Thread start\r\n" + done);
  std::string copy = ask_all(s.fd, "ARTICLE <12_reply@x>\r\n");
  EXPECT_EQ(copy.substr(0, 3), "220") << copy;
  EXPECT_NE(copy.find("Newsgroups: copy.to\r\n"), std::string::npos) << copy;
  EXPECT_NE(copy.find("References: <12_root@x> <12_other@y>\r\n"), std::string::npos) << copy;
  EXPECT_EQ(code_of(s.fd, "<reply@x>"), "220");

  // A whole group, into a group of its own: every article once.
  std::string all = manager_fcmd(s.fd, "copy_group rec.a rec.b");
  EXPECT_EQ(count_of(all, "Coppied item rec.a:"), 3u) << all;
  EXPECT_NE(all.find("Coppied item rec.a:2 <2_root@x>\r\n"), std::string::npos) << all;
  // Into itself: the copies are not copied again.
  std::string self = manager_fcmd(s.fd, "copy_group rec.b rec.b");
  EXPECT_EQ(count_of(self, "Coppied item rec.b:"), 3u) << self;
}

// A group's count follows the articles it loses, also after copies and
// moves: one less for each article deleted or moved out, one more for each
// copied or moved in.
TEST(manager_articles_e2e, counts_follow_deletes_copies_and_moves) {
  article_server s;
  s.begin();
  for (int i = 0; i < 4; i++) {
    std::string k = std::to_string(i);
    ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<c" + k + "@x>", "Subject " + k}));
  }
  auto count = [&](const std::string& group) {
    std::string reply = ask(s.fd, "GROUP " + group + "\r\n");
    int n = -1;
    EXPECT_EQ(std::sscanf(reply.c_str(), "211 %d", &n), 1) << reply;
    return n;
  };
  int a = count("rec.a"), b = count("rec.b"), to = count("copy.to");

  EXPECT_EQ(count_of(manager_fcmd(s.fd, "copy_group rec.a copy.to"), "Coppied item rec.a:"), 4u);
  EXPECT_EQ(count("copy.to"), to + 4);
  EXPECT_EQ(manager_fcmd(s.fd, "killone copy.to 3"), "Deleting item 3 from group copy.to\r\n" + done);
  EXPECT_EQ(count("copy.to"), to + 3);
  EXPECT_EQ(manager_fcmd(s.fd, "killone copy.to 3"), "Deleting item 3 from group copy.to\r\n" + done);
  EXPECT_EQ(count("copy.to"), to + 3);

  std::string moved = manager_fcmd(s.fd, "move_subject rec.a rec.b =subject 1 ");
  EXPECT_NE(moved.find("Processing item 3, Subject 1\r\n"), std::string::npos) << moved;
  EXPECT_EQ(count("rec.a"), a - 1);
  EXPECT_EQ(count("rec.b"), b + 1);
  EXPECT_EQ(manager_fcmd(s.fd, "delete_items rec.a 4 5"), "Deleting items 4-5 from group rec.a\r\n" + done);
  EXPECT_EQ(count("rec.a"), a - 3);
}

TEST(manager_articles_e2e, thread_and_subject_words_choose_their_articles) {
  article_server s;
  s.begin();
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<s1@x>", "Cats"}));
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<s2@x>", "More about cats"}));
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<t1@x>", "Dogs"}));
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<t2@x>", "Re: Dogs", "References: <t1@x>\r\n"}));
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<other@x>", "Birds"}));

  // "=text" takes only the whole subject, without case.
  std::string moved = manager_fcmd(s.fd, "move_subject rec.a rec.b =cATS ");
  EXPECT_EQ(moved.rfind("Move from (rec.a) to (rec.b) subject=\"=cATS\" mid=\"\" \n", 0), 0u) << moved;
  EXPECT_NE(moved.find("Processing item 2, Cats\r\n"), std::string::npos) << moved;
  EXPECT_EQ(moved.find("Processing item 3"), std::string::npos) << moved;
  EXPECT_EQ(code_of(s.fd, "<s1@x>"), "430");
  EXPECT_EQ(code_of(s.fd, "<2_s1@x>"), "220");
  EXPECT_EQ(code_of(s.fd, "<s2@x>"), "220");

  // Moving again into a group that holds the copy's id already: the copy
  // fails and the original stays.
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<s3@x>", "cats"}));
  ASSERT_TRUE(offer(s.fd, article_text{"rec.b", "<2_s3@x>", "cats"}));
  std::string again = manager_fcmd(s.fd, "move_subject rec.a rec.b =cats ");
  EXPECT_NE(again.find("FAILED TO copy <2_s3@x>"), std::string::npos) << again;
  EXPECT_EQ(code_of(s.fd, "<s3@x>"), "220");

  // Without "=": every subject that holds the text.
  std::string copied = manager_fcmd(s.fd, "copy_subject rec.a comp.lang.c cats ");
  EXPECT_NE(copied.find("Processing item 3, More about cats\r\n"), std::string::npos) << copied;
  EXPECT_EQ(code_of(s.fd, "<3_s2@x>"), "220");
  EXPECT_EQ(code_of(s.fd, "<s2@x>"), "220");

  // delete_thread: the message-id or the references hold the text.
  std::string del = manager_fcmd(s.fd, "delete_thread rec.a t1@x ");
  EXPECT_EQ(del.rfind("Delete from (rec.a) to () subject=\"\" mid=\"t1@x\" \n", 0), 0u) << del;
  EXPECT_EQ(count_of(del, "Processing item "), 2u) << del;
  EXPECT_EQ(code_of(s.fd, "<t1@x>"), "430");
  EXPECT_EQ(code_of(s.fd, "<t2@x>"), "430");
  EXPECT_EQ(code_of(s.fd, "<other@x>"), "220");
  EXPECT_EQ(manager_fcmd(s.fd, "delete_subject no.such x "),
            "Delete from (no.such) to () subject=\"x\" mid=\"\" \n500 Cannot find group (no.such)\r\n" +
                done);
}

TEST(manager_articles_e2e, backup_writes_a_bag_in_expiry_order) {
  article_server s;
  s.begin();
  ASSERT_TRUE(offer(s.fd, article_text{"rec.a", "<b1@x>", "first", "", "line one\r\n..\r\nend\r\n"}));
  ASSERT_TRUE(offer(s.fd, "rec.b", "<b2@x>"));
  ASSERT_TRUE(offer(s.fd, "comp.lang.c", "<b3@x>"));
  std::string bag = s.dir.file("work/backup.bag");

  EXPECT_EQ(manager_fcmd(s.fd, "backup_groups nomatch.*"),
            "500 Warning: this command locks up the server for several minutes\r\n"
            "0 articles sent to bag file\r\n.\r\n" + done);
  EXPECT_FALSE(std::filesystem::exists(bag));

  EXPECT_EQ(manager_fcmd(s.fd, "backup_groups rec.*"),
            "500 Warning: this command locks up the server for several minutes\r\n"
            "2 articles sent to bag file\r\n.\r\n" + done);
  std::string text = read_file(bag);
  EXPECT_EQ(count_of(text, "#! rnews 0\n"), 2u) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.find("<b3@x>"), std::string::npos);
  // Head, one empty line, body; the stored ".." line back as ".".
  EXPECT_NE(text.find("Message-ID: <b1@x>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nline one\n.\nend\n"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("#! rnews 0\n", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(bag + ".tmp"));
}

TEST(manager_articles_e2e, remove_tree_deletes_only_old_article_files) {
  article_server s;
  temp_dir outside;
  s.configure("127.0.0.1:rpi:::*\n");
  std::string spool = s.dir.file("spool");
  for (const char* d : {"old/comp/lang", "old/rec", "keep.d"})
    std::filesystem::create_directories(spool + "/" + d);
  for (const char* f : {"old/comp/lang/1.itm", "old/comp/lang/group.idx", "old/rec/2.itm",
                        "old/rec/dbkeep.idx", "old/rec/local.itm", "old/rec/hist.idx",
                        "old/rec/plainfile", "keep.d/3.itm"})
    s.dir.write("spool/" + std::string(f), "x");
  outside.write("target.itm", "outside");
  std::filesystem::create_directories(outside.file("tree"));
  outside.write("tree/4.itm", "outside");
  std::filesystem::create_symlink(outside.file("target.itm"), spool + "/old/link.itm");
  std::filesystem::create_symlink(outside.file("tree"), spool + "/old/linkdir");
  s.dir.write("work/active.dat", "TORVA V4.0\n" + groups);
  s.dir.write_private("work/kestrick.pass", PW + "\n");

  s.start();
  s.fd = s.connect();
  ASSERT_GE(s.fd, 0);
  tcp_read_line(s.fd, 5000);
  // While an upgrade is unfinished nothing goes (the mark is made after the
  // start: one found at the start runs the upgrade itself).
  s.dir.write("log/upgrade.dat", "");
  std::string refused = manager_fcmd(s.fd, "remove_tree");
  EXPECT_EQ(refused.find("Deleting"), std::string::npos) << refused;
  EXPECT_TRUE(std::filesystem::exists(spool + "/old/rec/2.itm"));
  std::filesystem::remove(s.dir.file("log/upgrade.dat"));

  ASSERT_TRUE(offer(s.fd, "rec.a", "<live@x>"));
  // Through kestrick, as the manager runs it.
  temp_dir client;
  std::string conf = client.write("client.conf", "MYNAME 127.0.0.1\nPORT " + std::to_string(s.port) +
                                                     "\nWORKAREA " + s.dir.file("work") +
                                                     "\nLOGDIR " + client.path + "\n");
  kestrick_result r = kestrick_run(client, {"-c", conf, "remove_tree"});
  EXPECT_EQ(r.status, 0) << r.out;  // the word was done
  for (const char* gone : {"old/comp/lang/1.itm", "old/comp/lang/group.idx", "old/rec/2.itm"}) {
    EXPECT_NE(r.out.find("Deleting " + spool + "/" + gone), std::string::npos) << gone << r.out;
    EXPECT_FALSE(std::filesystem::exists(spool + "/" + gone)) << gone;
  }
  for (const char* dir : {"old/comp/lang", "old/comp"}) {
    EXPECT_NE(r.out.find("Deleting Directory " + spool + "/" + dir + "\n"), std::string::npos)
        << dir << r.out;
    EXPECT_FALSE(std::filesystem::exists(spool + "/" + dir)) << dir;
  }
  for (const char* kept : {"old/rec/dbkeep.idx", "old/rec/local.itm", "old/rec/hist.idx",
                           "old/rec/plainfile", "keep.d/3.itm"})
    EXPECT_TRUE(std::filesystem::exists(spool + "/" + kept)) << kept;
  EXPECT_TRUE(std::filesystem::is_symlink(spool + "/old/link.itm"));
  EXPECT_EQ(read_file(outside.file("target.itm")), "outside");
  EXPECT_EQ(read_file(outside.file("tree/4.itm")), "outside");
  // The store's own files stay: the article still reads.
  EXPECT_EQ(code_of(s.fd, "<live@x>"), "220") << s.log();
}

}  // namespace
