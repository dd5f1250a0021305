// End-to-end: server A's uucp feed writes every article it takes as rnews
// batches; server B, whose SUCK_UUCP names that directory, imports them and
// its readers get each article with the same text as A's readers, lines
// that begin with a dot included. The batches are gone once imported.
// The same holds for the batches `vorn SITE -uucp DIR` writes from A's
// queue, and for the manager's backup bag.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/torva_server.h"
#include "tests/e2e/vorn_run.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

// As sent over NNTP: dot-stuffed, without the final "." line.
std::string article(const std::string& id, const std::string& body) {
  return "From: tester <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: test " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: peer!not-for-mail\r\n\r\n" +
         body;
}

// The body of ARTICLE's reply as it arrives (still dot-stuffed), "" when
// the article is not there.
std::string body_of(int fd, const std::string& id) {
  std::string reply = ask_all(fd, "ARTICLE " + id + "\r\n");
  if (reply.rfind("220 ", 0) != 0) return "";
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// The whole article as ARTICLE sends it, without the Path and Xref lines
// that each server writes its own; "" when the article is not there.
std::string text_of(int fd, const std::string& id) {
  std::string reply = ask_all(fd, "ARTICLE " + id + "\r\n");
  if (reply.rfind("220 ", 0) != 0) return "";
  std::string text;
  bool head = true;
  for (size_t at = reply.find("\r\n") + 2; at < reply.size();) {
    size_t eol = reply.find("\r\n", at);
    if (eol == std::string::npos) eol = reply.size();
    std::string line = reply.substr(at, eol - at);
    if (line.empty()) head = false;
    if (!head || (line.rfind("Path:", 0) != 0 && line.rfind("Xref:", 0) != 0)) text += line + "\r\n";
    at = eol + 2;
  }
  return text;
}

int batches_in(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".BAG") n++;
  return n;
}

// Server A with a uucp feed writing batches of uucp_n articles into dir;
// a connection to it after the greeting, or -1.
int start_batch_writer(torva_server& a, const std::string& dir, int uucp_n) {
  a.configure("127.0.0.1:rpi:::*\n", "MYNAME a.test\n");
  a.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  a.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite siteb\n  groups *\n  type uucp\n  uucp_dir " +
                                         dir + "\n  uucp_n " + std::to_string(uucp_n) + "\n");
  a.start();
  int fd = a.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

// Server B importing the batches of dir; a connection to it after the
// greeting, or -1.
int start_importer(torva_server& b, const std::string& dir) {
  b.configure("127.0.0.1:rpi:::*\n", "MYNAME b.test\nSUCK_UUCP " + dir + "\n");
  b.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  b.start();
  int fd = b.connect();
  if (fd >= 0) tcp_read_line(fd, 5000);
  return fd;
}

TEST(uucp_import_e2e, batches_of_a_uucp_feed_import_on_another_server_unchanged) {
  temp_dir batches;
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"<u1@peer>", "plain body\r\n"},
      {"<u2@peer>", "..x starts with a dot\r\n..\r\n...two dots\r\nend\r\n"},
      {"<u3@peer>", std::string(30000, 'w') + "\r\nafter a long line\r\n"},
      // Counted records: a body line like an rnews line is text.
      {"<u4@peer>", "#! rnews 12 in the body\r\n" + std::string(300, 'z') + "\r\nlast\r\n"},
  };
  torva_server a;
  int fa = start_batch_writer(a, batches.path, 1);
  ASSERT_GE(fa, 0);
  for (const auto& [id, body] : posts) {
    ASSERT_EQ(ask(fa, "IHAVE " + id + "\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(fa, article(id, body) + ".\r\n"), "235 article transferred ok\r\n");
  }
  std::vector<std::string> on_a;
  for (const auto& [id, body] : posts) {
    on_a.push_back(body_of(fa, id));
    EXPECT_EQ(on_a.back(), body + ".\r\n");
  }
  close(fa);
  // The last batch closes when the server stops.
  ASSERT_TRUE(a.stop());
  ASSERT_EQ(batches_in(batches.path), int(posts.size())) << a.log();

  torva_server b;
  int fb = start_importer(b, batches.path);
  ASSERT_GE(fb, 0);
  const std::string& last = posts.back().first;
  for (int i = 0; i < 600 && ask(fb, "STAT " + last + "\r\n").substr(0, 4) != "223 "; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (size_t i = 0; i < posts.size(); i++) {
    SCOPED_TRACE(posts[i].first);
    EXPECT_EQ(body_of(fb, posts[i].first), on_a[i]);
  }
  EXPECT_EQ(batches_in(batches.path), 0);
  EXPECT_FALSE(std::filesystem::exists(batches.path + "/uucp.bug"));
  close(fb);
}

TEST(uucp_import_e2e, batches_written_by_vorn_import_on_another_server_unchanged) {
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"<v1@peer>", "plain body\r\n"},
      {"<v2@peer>", "..\r\n..x starts with a dot\r\n...two dots\r\n.. \r\nend\r\n"},
      {"<v3@peer>", std::string(20000, 'w') + "\r\n\r\n\r\nafter blank lines\r\n"},
      {"<v4@peer>", "#! rnews 12 in the body\r\n" + std::string(300, 'z') + "\r\nlast\r\n"},
  };
  torva_server a;
  a.configure("127.0.0.1:rpi:::*\n", "MYNAME a.test\n");
  a.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  a.dir.write("conf/newsfeeds.conf", "site me\n  groups *\nsite siteb\n  groups none.such\n");
  a.start();
  int fa = a.connect();
  ASSERT_GE(fa, 0);
  tcp_read_line(fa, 5000);
  std::string queue;
  std::vector<std::string> on_a;
  ASSERT_EQ(ask(fa, "GROUP misc.test\r\n").substr(0, 4), "211 ");
  for (const auto& [id, body] : posts) {
    ASSERT_EQ(ask(fa, "IHAVE " + id + "\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(fa, article(id, body) + ".\r\n"), "235 article transferred ok\r\n");
    on_a.push_back(text_of(fa, id));
    ASSERT_NE(on_a.back().find("\r\n\r\n" + body + ".\r\n"), std::string::npos) << on_a.back();
    int number = 0;
    std::string stat = ask(fa, "STAT " + id + "\r\n");
    ASSERT_EQ(std::sscanf(stat.c_str(), "223 %d", &number), 1) << stat;
    queue += id + " misc.test:" + std::to_string(number) + "\n";
  }
  std::string password = read_file(a.dir.file("work/kestrick.pass"));
  password = password.substr(0, password.find_first_of(" \t\r\n"));
  ASSERT_EQ(ask(fa, "flushsite siteb " + password + "\r\n"), "280 Site flushed\r\n");
  a.dir.write("work/siteb.send", queue);
  temp_dir vdir;
  std::string out = vdir.file("batches");
  vdir.write("batches/count.dat", "0");
  vdir.write("torva.conf", "MYNAME 127.0.0.1:" + std::to_string(a.port) + "\nWORKAREA " +
                               a.dir.file("work") + "\nLOGDIR " + vdir.path + "\n");
  int rc = wait_vorn(vorn_start_in(vdir.path, {"siteb", "-uucp", out}), 120000);
  ASSERT_EQ(rc, 0) << read_file(a.dir.file("work/siteb.log"));
  ASSERT_GE(batches_in(out), 1);
  close(fa);

  torva_server b;
  int fb = start_importer(b, out);
  ASSERT_GE(fb, 0);
  for (int i = 0; i < 600 && batches_in(out) > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(batches_in(out), 0);
  for (size_t i = 0; i < posts.size(); i++) {
    SCOPED_TRACE(posts[i].first);
    EXPECT_EQ(text_of(fb, posts[i].first), on_a[i]);
  }
  EXPECT_FALSE(std::filesystem::exists(out + "/uucp.bug"));
  close(fb);
}

// A thousand articles through A's uucp feed, some of whose bodies hold or
// end in lines that look like rnews lines (with no count, 0, or a count
// near the end of the article): B stores every one with its body whole,
// batch after batch, and deletes every batch as clean.
TEST(uucp_import_e2e, a_thousand_articles_with_rnews_lines_in_their_bodies_import_whole) {
  temp_dir batches;
  const char* odd[] = {"#! rnews", "#! rnews 0", "#! rnews 4", "#! rnews 120", "#! rnews 12 words"};
  std::vector<std::pair<std::string, std::string>> posts;
  for (int k = 0; k < 1000; k++) {
    std::string body = "line one of " + std::to_string(k) + "\r\n..a dot line\r\n";
    if (k % 40 == 7) body += std::string(odd[(k / 40) % 5]) + "\r\n";
    if (k % 40 == 21) body += std::string(odd[(k / 40) % 5]) + "\r\nafter it\r\n";
    posts.push_back({"<t" + std::to_string(k) + "@peer>", body});
  }
  torva_server a;
  int fa = start_batch_writer(a, batches.path, 100);
  ASSERT_GE(fa, 0);
  ASSERT_EQ(ask(fa, "MODE STREAM\r\n").substr(0, 4), "203 ");
  for (size_t from = 0; from < posts.size(); from += 50) {
    std::string batch;
    for (size_t k = from; k < from + 50; k++)
      batch += "TAKETHIS " + posts[k].first + "\r\n" + article(posts[k].first, posts[k].second) + ".\r\n";
    tcp_send(fa, batch);
    for (size_t k = from; k < from + 50; k++)
      ASSERT_EQ(tcp_read_line(fa, 20000).rfind("239 " + posts[k].first, 0), 0u);
  }
  close(fa);
  ASSERT_TRUE(a.stop());
  ASSERT_EQ(batches_in(batches.path), 10) << a.log();

  torva_server b;
  int fb = start_importer(b, batches.path);
  ASSERT_GE(fb, 0);
  for (int i = 0; i < 1200 && batches_in(batches.path) > 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(batches_in(batches.path), 0);
  int whole = 0, shown = 0;
  for (const auto& [id, body] : posts) {
    std::string got = body_of(fb, id);
    if (got == body + ".\r\n")
      whole++;
    else if (shown++ < 5)
      ADD_FAILURE() << id << ": " << got;
  }
  EXPECT_EQ(whole, 1000);
  EXPECT_FALSE(std::filesystem::exists(batches.path + "/uucp.bug"));
  close(fb);
}

// The manager's backup_groups writes a bag of its own (no counts); a server
// that imports it has every article back with the same text.
TEST(uucp_import_e2e, a_backup_bag_imports_with_every_article_back) {
  const std::string pw = "Manag3rPass";
  const std::vector<std::pair<std::string, std::string>> posts = {
      {"<k1@peer>", "one\r\n..\r\n..dot\r\n"},
      {"<k2@peer>", "two\r\n"},
  };
  torva_server a;
  a.configure("127.0.0.1:rpi:::*\n", "MYNAME a.test\n");
  a.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  a.dir.write_private("work/kestrick.pass", pw + "\n");
  a.start();
  int fa = a.connect();
  ASSERT_GE(fa, 0);
  tcp_read_line(fa, 5000);
  std::vector<std::string> on_a;
  for (const auto& [id, body] : posts) {
    ASSERT_EQ(ask(fa, "IHAVE " + id + "\r\n").substr(0, 4), "335 ");
    ASSERT_EQ(ask(fa, article(id, body) + ".\r\n"), "235 article transferred ok\r\n");
    on_a.push_back(body_of(fa, id));
  }
  tcp_send(fa, "fcmd " + pw + " backup_groups misc.*\r\n");
  std::string answer;
  for (std::string line; (line = tcp_read_line(fa, 60000)) != "" && line != "281 Completed\r\n";)
    answer += line;
  EXPECT_NE(answer.find("2 articles sent to bag file"), std::string::npos) << answer;
  close(fa);
  ASSERT_TRUE(a.stop());

  temp_dir in;
  std::filesystem::copy_file(a.dir.file("work/backup.bag"), in.file("backup.bag"));
  torva_server b;
  int fb = start_importer(b, in.path);
  ASSERT_GE(fb, 0);
  for (int i = 0; i < 600 && std::filesystem::exists(in.file("backup.bag")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (size_t i = 0; i < posts.size(); i++) {
    SCOPED_TRACE(posts[i].first);
    EXPECT_EQ(on_a[i], posts[i].second + ".\r\n");
    EXPECT_EQ(body_of(fb, posts[i].first), on_a[i]);
  }
  EXPECT_FALSE(std::filesystem::exists(in.file("uucp.bug")));
  close(fb);
}

}  // namespace
