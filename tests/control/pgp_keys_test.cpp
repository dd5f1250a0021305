// Which key made a signature and whether the keyring holds it, on keys and
// signatures gnupg made, on a keybox, and on what cannot be told.
#include "control/pgp_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/gpg_keyring.h"
#include "tests/support/tmpdir.h"

namespace {

// The key ids gpg reports for the keyring's primary key and subkeys.
std::vector<uint64_t> gpg_ids(test_keyring& k) {
  std::string out = k.dir.file("colons.txt");
  run_program({"/usr/bin/gpg", "--homedir", k.home, "--batch", "--with-colons", "--list-keys"}, "", out);
  std::vector<uint64_t> ids;
  std::string text = read_file(out);
  // Splits the listing into lines. A last line without a newline makes end npos: substr then takes
  // the rest and at moves to the size, which ends the loop.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.rfind("pub:", 0) != 0 && line.rfind("sub:", 0) != 0) continue;
    // pub:u:255:22:KEYID:...
    size_t field = 0, pos = 0;
    // Each step moves pos just past the next colon. For the line shown above it goes 4, 6, 10, 13,
    // and 13 is where the 16 hex digits of the key id begin.
    for (; field < 4; field++) pos = line.find(':', pos) + 1;
    ids.push_back(std::stoull(line.substr(pos, 16), nullptr, 16));
  }
  return ids;
}

struct keyed : ::testing::Test {
  void SetUp() override {
    // A skip in SetUp returns at once and keeps the test body from running, so the tests below can
    // count on gpg being there.
    if (!gnupg_installed()) GTEST_SKIP() << "gpg and gpgv are not installed";
    pgp_keys_reset();
  }
};

// Both keyrings carry the same user id, so only the key itself can tell their signatures apart.
TEST_F(keyed, the_issuer_of_a_signature_is_a_key_of_its_keyring) {
  test_keyring mine("Admin <admin@test.example>");
  test_keyring other("Admin <admin@test.example>");
  ASSERT_TRUE(mine.ok && other.ok);
  std::vector<uint64_t> ids;
  ASSERT_TRUE(pgp_keyring_ids(read_file(mine.home + "/trustedkeys.gpg"), &ids));
  std::vector<uint64_t> want = gpg_ids(mine);
  ASSERT_FALSE(want.empty());
  // Checks one direction only: each id gpg lists must be found, while further ids in the result
  // would not fail the test.
  for (uint64_t id : want) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << std::hex << id;

  std::string signed_text = mine.clearsign("a text\n");
  std::vector<uint64_t> issuers;
  ASSERT_TRUE(pgp_signature_issuers(signed_text, &issuers)) << signed_text;
  ASSERT_FALSE(issuers.empty());
  // gpg lists a primary key before its subkeys, so want[0] is the primary key, the one expected to
  // have signed.
  EXPECT_EQ(issuers[0], want[0]);

  std::string keyring = mine.home + "/trustedkeys.gpg";
  EXPECT_EQ(pgp_key_known(signed_text, keyring), pgp_key_answer::present);
  EXPECT_EQ(pgp_key_known(other.clearsign("a text\n"), keyring), pgp_key_answer::absent);
  // Once the other key is trusted too, its signatures count (the keyring is
  // read again when it changes).
  ASSERT_TRUE(mine.trust(other));
  EXPECT_EQ(pgp_key_known(other.clearsign("a text\n"), keyring), pgp_key_answer::present);
  // A keyring file that does not exist answers absent, unlike the pipe and the junk file in the
  // last test, which answer unknown.
  EXPECT_EQ(pgp_key_known(signed_text, mine.home + "/no-such-keyring.gpg"), pgp_key_answer::absent);
}

TEST_F(keyed, a_keybox_holds_its_keys_too) {
  test_keyring k("Admin <admin@test.example>");
  ASSERT_TRUE(k.ok);
  std::string box = k.home + "/pubring.kbx";
  std::string bytes = read_file(box);
  // The size is tested first because substr throws when its start lies past the end of the string.
  // A keybox has its magic "KBXf" at bytes 8 to 11.
  if (bytes.size() < 12 || bytes.substr(8, 4) != "KBXf") GTEST_SKIP() << "this gnupg keeps no keybox";
  std::vector<uint64_t> ids;
  ASSERT_TRUE(pgp_keyring_ids(bytes, &ids));
  for (uint64_t id : gpg_ids(k)) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << std::hex << id;
  EXPECT_EQ(pgp_key_known(k.clearsign("boxed\n"), box), pgp_key_answer::present);
}

// The answer must be unknown from either side: the first three cases pair an unreadable signature
// with a keyring file that exists, the last two a readable signature with a keyring that cannot be
// used.
TEST(pgp_keys, what_cannot_be_told_is_unknown_and_so_still_checked) {
  temp_dir dir;
  std::string keyring = dir.write("trustedkeys.gpg", "");
  std::string fifo = dir.file("fifo.gpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string armored_junk =
      "-----BEGIN PGP SIGNATURE-----\nVersion: 2.6.3i\n\nAAAA\n-----END PGP SIGNATURE-----\n";
  struct Case {
    // An empty text stands for the signature packet built in the loop below.
    std::string what, text, keyring;
    pgp_key_answer answer;
  } cases[] = {
      {"no signature block", "just text\n", keyring, pgp_key_answer::unknown},
      {"not packets", armored_junk, keyring, pgp_key_answer::unknown},
      {"not base64", "-----BEGIN PGP SIGNATURE-----\n\n*&^%\n-----END PGP SIGNATURE-----\n", keyring,
       pgp_key_answer::unknown},
      // A named pipe is never opened to wait on, nor read as a keyring.
      {"a keyring that is a pipe", "", fifo, pgp_key_answer::unknown},
      {"a keyring that is junk", "", dir.write("junk.gpg", "\x01\x02 junk"), pgp_key_answer::unknown},
  };
  for (const Case& c : cases) {
    // Every case starts from a reset, so the order of the cases should not matter.
    pgp_keys_reset();
    std::string text = c.text;
    if (text.empty()) {
      // A signature packet (version 4) naming issuer 0102030405060708.
      std::string packet = {char(0xc2), 0x12, 4, 0x00, 22, 8, 0, 0, 0, 10, 9, 16, 1, 2, 3, 4, 5, 6, 7, 8};
      static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string enc;
      // Encodes the packet as base64, three bytes to four characters. Its 20 bytes make six full
      // groups and a last one of two bytes, 28 characters in all.
      for (size_t i = 0; i < packet.size(); i += 3) {
        // The casts to uint8_t matter: where char is signed, 0xc2 would otherwise widen to a
        // negative number and spoil the upper bits. The first three bytes give 0xc21204, which is
        // written as "whIE".
        unsigned v = uint8_t(packet[i]) << 16 | (i + 1 < packet.size() ? uint8_t(packet[i + 1]) << 8 : 0) |
                     (i + 2 < packet.size() ? uint8_t(packet[i + 2]) : 0);
        // With n bytes left, n + 1 characters carry data and the rest are padding. In the last
        // group n is 2, so k = 3 gives the single "=".
        for (size_t k = 0; k < 4; k++) enc += k <= (packet.size() - i) ? b64[(v >> (18 - 6 * k)) & 63] : '=';
      }
      text = "-----BEGIN PGP SIGNATURE-----\n\n" + enc + "\n-----END PGP SIGNATURE-----\n";
      std::vector<uint64_t> issuers;
      // Proves that the built signature is readable and names its issuer, so the unknown expected
      // below can only come from the keyring.
      ASSERT_TRUE(pgp_signature_issuers(text, &issuers)) << enc;
      ASSERT_EQ(issuers, std::vector<uint64_t>{0x0102030405060708ULL});
    }
    EXPECT_EQ(pgp_key_known(text, c.keyring), c.answer) << c.what;
  }
}

}  // namespace
