// The numbers of expire.conf: digits with at most one point where the field
// takes fractions, and a cap read as "for ever".
#include "store/expire_conf.h"

#include <gtest/gtest.h>

namespace {

// Passes each word through expire_conf_number and checks both the verdict and the number stored
// through the pointer. A bad word, a null one included, stores 0, and one beyond the cap stores
// EXPIRE_CONF_LIMIT. The cap itself is still accepted: 1000000000000 is ok, one more is beyond.
// Signs, exponents and trailing blanks are refused, and a point needs at least one digit beside
// it.
TEST(expire_conf, numbers_are_digits_with_one_point_where_fractions_go_and_a_cap) {
  struct Case {
    const char* word;
    bool fraction;
    conf_number want;
    double value;
  } cases[] = {
      {"10", false, conf_number::ok, 10},
      {"0", false, conf_number::ok, 0},
      {"1.5", true, conf_number::ok, 1.5},
      {".5", true, conf_number::ok, 0.5},
      {"1.5", false, conf_number::bad, 0},
      {"1.2.3", true, conf_number::bad, 0},
      {".", true, conf_number::bad, 0},
      {"", false, conf_number::bad, 0},
      {"-1", false, conf_number::bad, 0},
      {"+1", false, conf_number::bad, 0},
      {"1e3", false, conf_number::bad, 0},
      {"12 ", false, conf_number::bad, 0},
      {"1000000000000", false, conf_number::ok, 1e12},
      {"1000000000001", false, conf_number::beyond, EXPIRE_CONF_LIMIT},
      {"99999999999999999999999", true, conf_number::beyond, EXPIRE_CONF_LIMIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Starts at a value no case expects, so a result of 0 shows that the function stored it.
    double value = -1;
    EXPECT_EQ(expire_conf_number(c.word, c.fraction, &value), c.want);
    EXPECT_DOUBLE_EQ(value, c.value);
  }
  double value = -1;
  EXPECT_EQ(expire_conf_number(nullptr, false, &value), conf_number::bad);
  EXPECT_EQ(value, 0);
}

}  // namespace
