// End-to-end: one server answering under the host name and organization
// of the address a client reached: the greeting, and the Organization and
// Message-ID of a post made through that address.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/client_net.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

// Dotted names: a Message-ID's host must hold a dot, or the server's own
// name is used.
const std::string kDomains =
    "domain a.example\nip 127.0.0.1\norg Two Words\n"
    "domain b.example\nip 127.0.0.2\n";

// A server listening on `address` with the two domains (or none).
void begin(torva_server& s, const std::string& address, bool domains) {
  s.configure("127.0.0.*:rp:::*\n",
              "MYNAME conf.test\nORG Configured Org\nBIND_IN " + address + "\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  if (domains) s.dir.write("conf/domain.conf", kDomains);
  s.start();
}

// Every file of the spool as one text.
std::string spool_text(const torva_server& s) {
  std::string text;
  for (auto& e : std::filesystem::recursive_directory_iterator(s.dir.file("spool")))
    if (e.is_regular_file()) text += read_file(e.path().string());
  return text;
}

std::string greeting(torva_server& s, const std::string& address, int* fd_out = nullptr) {
  int fd = connect_from(address, address, s.port);
  if (fd < 0) return "";
  std::string line = tcp_read_line(fd, 10000);
  if (fd_out)
    *fd_out = fd;
  else
    close(fd);
  return line;
}

TEST(domain_e2e, a_client_of_the_second_address_sees_its_name) {
  torva_server s;
  begin(s, "127.0.0.2", true);
  EXPECT_EQ(greeting(s, "127.0.0.2").rfind("200 b.example TORVA Version 5.4c3, S0, posting OK", 0), 0u);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  EXPECT_NE(log.find("Found virtual domain (a.example) ip (127.0.0.1) org (Two Words) "),
            std::string::npos);
}

TEST(domain_e2e, a_post_through_the_first_address_carries_its_name_and_organization) {
  torva_server s;
  begin(s, "127.0.0.1", true);
  int fd = -1;
  EXPECT_EQ(greeting(s, "127.0.0.1", &fd).rfind("200 a.example TORVA Version 5.4c3, S0, posting OK", 0),
            0u);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ask(fd, "POST\r\n").substr(0, 4), "340 ");
  EXPECT_EQ(ask(fd, "From: p@example.org\r\nNewsgroups: misc.test\r\nSubject: via A\r\n\r\nbody\r\n"
                    ".\r\n"),
            "240 article posted ok\r\n");
  close(fd);
  ASSERT_TRUE(s.stop());
  // The stored article, as the spool holds it.
  std::string spool = spool_text(s);
  EXPECT_NE(spool.find("\r\nOrganization: Two Words\r\n"), std::string::npos) << spool;
  size_t id = spool.find("Message-ID: <");
  ASSERT_NE(id, std::string::npos) << spool;
  std::string value = spool.substr(id, spool.find("\r\n", id) - id);
  EXPECT_EQ(value.substr(value.size() - 10), "a.example>") << value;
}

TEST(domain_e2e, without_the_file_the_configured_name_greets) {
  torva_server s;
  begin(s, "127.0.0.1", false);
  EXPECT_EQ(greeting(s, "127.0.0.1").rfind("200 conf.test TORVA Version 5.4c3", 0), 0u);
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  size_t first = log.find("lib: dom: Could not find (");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("lib: dom: Could not find (", first + 1), std::string::npos);
}

}  // namespace
