/*
 * Checks MD5 digests, the expire flag with the role mark that follows it, the process calls and
 * the random source. The flag is state of the whole process, so its test expects 0 at the start
 * and puts 0 back at the end.
 */
#include "lib/lib_proc.h"

#include <gtest/gtest.h>

#include <cstring>

#include <cstdio>
#include <string>

namespace {

std::string hex(const unsigned char d[16]) {
  char out[33];
  // Each round writes two digits and a NUL at 2 * i, and the next round overwrites that NUL. The
  // last one lands in out[32], hence the 33 bytes.
  for (int i = 0; i < 16; i++) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

// The test suite of RFC 1321.
TEST(LibProc, Md5KnownDigests) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const Case& c : cases) {
    unsigned char d[16];
    md5_buffer(d, c.data.data(), c.data.size());
    EXPECT_EQ(hex(d), c.digest) << c.data;
  }
}

TEST(LibProc, ExpireFlagAndRoleMark) {
  EXPECT_EQ(expire_mode(), 0);
  EXPECT_STREQ(proc_role_mark(), "");
  // The value itself is not kept: 5 reads back as 1.
  set_expire_mode(5);
  EXPECT_EQ(expire_mode(), 1);
  EXPECT_STREQ(proc_role_mark(), "_e");
  set_expire_mode(0);
  EXPECT_EQ(expire_mode(), 0);
  EXPECT_STREQ(proc_role_mark(), "");
}

TEST(LibProc, ProcessServicesStartNothing) {
  EXPECT_EQ(lib_spawn("torva -expire"), 0);
  EXPECT_EQ(proc_alive(1), 0);
  EXPECT_EQ(proc_kill(1), 1);
  EXPECT_EQ(proc_note(1), 1);
  EXPECT_EQ(lib_tick_hook(), 1);
  EXPECT_EQ(stack_used(), 0);
}

}  // namespace

namespace {
TEST(LibProc, RandomBytesDiffer) {
  unsigned char a[32] = {0}, b[32] = {0};
  ASSERT_EQ(lib_random(a, sizeof a), 1);
  ASSERT_EQ(lib_random(b, sizeof b), 1);
  // Two equal draws of 32 random bytes are too unlikely to come about by chance.
  EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}
}  // namespace
