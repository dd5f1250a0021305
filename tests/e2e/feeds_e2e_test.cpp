// End-to-end: a server with an outgoing site queues the articles it takes
// by IHAVE for that site, and not those whose Path already names the site.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"
#include "tests/support/tmpdir.h"

namespace {

std::string article(const std::string& id, const std::string& path) {
  return "From: tester <t@example.org>\r\nNewsgroups: misc.test\r\nSubject: test " + id +
         "\r\nMessage-ID: " + id + "\r\nDate: " + date_now() + "\r\nPath: " + path +
         "\r\n\r\nbody of " + id + "\r\n";
}

TEST(feeds_e2e, an_article_taken_by_ihave_is_queued_for_the_outgoing_site) {
  torva_server s;
  s.configure("127.0.0.1:rpi:::*\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\nlocal.test 0 1 y\n");
  s.dir.write("conf/newsfeeds.conf",
              "site me\n  groups *\n"
              "site peer.example.net\n  groups misc.*\n");
  s.start();
  int fd = s.connect();
  ASSERT_GE(fd, 0);
  tcp_read_line(fd, 5000);
  const std::string send_it = "335 send article to be transferred.  End with <CR-LF>.<CR-LF>\r\n";
  struct Case {
    const char* id;
    const char* path;
  };
  const Case cases[] = {
      {"<fed@peer>", "other.example!not-for-mail"},
      {"<looped@peer>", "peer.example.net!not-for-mail"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ask(fd, "IHAVE " + std::string(c.id) + "\r\n"), send_it);
    ASSERT_EQ(ask(fd, article(c.id, c.path) + ".\r\n"), "235 article transferred ok\r\n");
  }
  // A reader may not hand queues over.
  EXPECT_NE(ask(fd, "flushsite peer.example.net\r\n").substr(0, 3), "280");
  close(fd);
  ASSERT_TRUE(s.stop());

  // The stop closes the queue streams.
  std::string queue = read_file(s.dir.file("work/peer_example_net.feed"));
  EXPECT_EQ(queue.rfind("<fed@peer> misc.test:", 0), 0u) << queue;
  EXPECT_EQ(queue.find("<looped@peer>"), std::string::npos) << queue;
  ASSERT_FALSE(queue.empty());
  EXPECT_EQ(queue.back(), '\n');
  // group:number, then the five fields of the stored place.
  std::string location = queue.substr(queue.find(' ') + 1);
  location = location.substr(0, location.find('\n'));
  int colons = 0;
  for (char c : location) colons += c == ':';
  EXPECT_EQ(colons, 6) << location;
}

}  // namespace
