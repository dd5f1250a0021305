// End-to-end: readers checked against a real freeradius on loopback (its
// own raddb, secret and users file): an accepted user logs in with the
// groups of its Filter-Id, a rejected one falls through the lookup chain,
// and long passwords and names reach the server whole. radclient checks
// the same users, so a failure here is the server's and not the setup's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/e2e/client_net.h"
#include "tests/e2e/torva_server.h"
#include "tests/support/tcp_client.h"

namespace {

const char* kAddress = "127.0.0.71";
const char* kSecret = "Loop-Secret-42";
const std::string kLongName(40, 'n');
const std::string kLongPassword = "twenty-characters-pw";

// freeradius in the foreground with a copy of the packaged raddb that
// listens only on its loopback address and knows three users.
struct radius_server {
  temp_dir dir;
  daemon_proc proc;
  std::string raddb() const { return dir.file("raddb"); }
  std::string log() const { return read_file(dir.file("radius.log")); }
  bool start() {
    std::filesystem::copy("/etc/freeradius/3.0", raddb(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks);
    for (auto& e : std::filesystem::directory_iterator(raddb() + "/sites-enabled"))
      std::filesystem::remove(e.path());
    std::filesystem::remove(raddb() + "/mods-enabled/eap");
    // Runs as the test's user: no user or group to switch to.
    std::string conf = read_file(raddb() + "/radiusd.conf");
    for (const char* key : {"\tuser = ", "\tgroup = "}) {
      size_t at = conf.find(key);
      if (at != std::string::npos) conf.insert(at + 1, "#");
    }
    dir.write("raddb/radiusd.conf", conf);
    dir.write("raddb/sites-enabled/default",
              std::string("server default {\n  listen {\n    type = auth\n    ipaddr = ") +
                  kAddress +
                  "\n    port = 1812\n  }\n  authorize {\n    files\n    pap\n  }\n"
                  "  authenticate {\n    Auth-Type PAP {\n      pap\n    }\n  }\n"
                  "  post-auth {\n  }\n}\n");
    dir.write("raddb/clients.conf",
              std::string("client loop {\n  ipaddr = 127.0.0.0/8\n  secret = ") + kSecret + "\n}\n");
    dir.write("raddb/mods-config/files/authorize",
              "alice Cleartext-Password := \"wonderland\"\n"
              "      Filter-Id = \"misc.test,alt.test\"\n"
              "long Cleartext-Password := \"" + kLongPassword + "\"\n"
              "      Filter-Id = \"misc.test\"\n" +
              kLongName + " Cleartext-Password := \"pw\"\n"
              "      Filter-Id = \"misc.test\"\n");
    proc.start({"/usr/sbin/freeradius", "-f", "-l", "stdout", "-d", raddb()},
               dir.file("radius.log"));
    return wait_for_text(dir.file("radius.log"), "Ready to process requests", 60000);
  }
  // radclient's verdict on a user and password.
  std::string radclient(const std::string& user, const std::string& password) {
    std::string out = dir.file("radclient.txt");
    std::string cmd = "echo 'User-Name = \"" + user + "\", User-Password = \"" + password +
                      "\"' | /usr/bin/radclient -r 2 -t 3 " + kAddress + " auth " + kSecret +
                      " > " + out + " 2>&1";
    if (std::system(cmd.c_str()) < 0) return "";
    return read_file(out);
  }
};

void begin(torva_server& s) {
  s.configure("127.0.0.1:rp:$lookup$::*\n",
              std::string("AUTH_RADIUS_HOST ") + kAddress + "\nAUTH_RADIUS_SECRET " + kSecret +
                  "\nAUTH_RADIUS_ATTRIBUTE 11\nAUTH_NOSYSTEM true\n");
  s.dir.write("work/active.dat", "TORVA V4.0\nmisc.test 0 1 y\n");
  s.start();
}

std::string login(torva_server& s, const std::string& user, const std::string& password) {
  int fd = s.connect();
  if (fd < 0) return "";
  tcp_read_line(fd, 5000);
  ask(fd, "AUTHINFO USER " + user + "\r\n");
  std::string reply = ask(fd, "AUTHINFO PASS " + password + "\r\n");
  close(fd);
  return reply;
}

TEST(radius_e2e, readers_are_checked_by_the_radius_server) {
  if (!have_program("/usr/sbin/freeradius")) GTEST_SKIP() << "freeradius is not installed";
  if (!have_program("/usr/bin/radclient")) GTEST_SKIP() << "freeradius-utils is not installed";
  radius_server radius;
  ASSERT_TRUE(radius.start()) << radius.log();
  for (auto [user, password] : {std::pair{std::string("alice"), std::string("wonderland")},
                                {"long", kLongPassword},
                                {kLongName, "pw"}})
    ASSERT_NE(radius.radclient(user, password).find("Access-Accept"), std::string::npos) << user;
  ASSERT_NE(radius.radclient("alice", "nope").find("Access-Reject"), std::string::npos);

  torva_server s;
  begin(s);
  EXPECT_EQ(login(s, "alice", "wonderland"), "281 Ok\r\n");
  EXPECT_EQ(login(s, "long", kLongPassword), "281 Ok\r\n");
  EXPECT_EQ(login(s, kLongName, "pw"), "281 Ok\r\n");
  EXPECT_EQ(login(s, "mallory", "nope").substr(0, 4), "502 ");
  ASSERT_TRUE(s.stop());
  std::string log = s.log();
  for (std::string line : {std::string("radius: Lookup succeeded for alice misc.test,alt.test"),
                           std::string("radius: Lookup succeeded for long misc.test"),
                           "radius: Lookup succeeded for " + kLongName + " misc.test",
                           std::string("radius: Lookup failed for mallory")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find(kSecret), std::string::npos);
}

}  // namespace
