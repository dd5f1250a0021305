/*
 * Checks the whole word as an unsigned decimal before converting it, so signs, blanks and
 * exponents are refused.
 */
#include "store/expire_conf.h"

#include <cstdlib>

conf_number expire_conf_number(const char* word, bool fraction, double* value) {
  *value = 0;
  int digits = 0, points = 0;
  for (const char* p = word ? word : ""; *p; p++) {
    if (*p >= '0' && *p <= '9')
      digits++;
    else if (*p == '.' && fraction && points == 0)
      points++;
    else
      return conf_number::bad;
  }
  if (digits == 0) return conf_number::bad;
  double v = std::strtod(word, nullptr);
  // A digit string too large for a double converts to infinity and is capped here too.
  if (v > EXPIRE_CONF_LIMIT) {
    *value = EXPIRE_CONF_LIMIT;
    return conf_number::beyond;
  }
  *value = v;
  return conf_number::ok;
}

