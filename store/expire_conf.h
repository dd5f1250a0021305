// The numbers of expire.conf: the expire rules (newsdb/expire_rule.h) and the
// store's pile rules (store/pile_rule.h) read every number of the file here.
#pragma once

// Decimal digits only, no sign, with one decimal point where the field
// takes fractions. bad: not such a number; beyond: above EXPIRE_CONF_LIMIT,
// *value is the limit and the caller reads it as "for ever".
enum class conf_number { ok, bad, beyond };
inline constexpr double EXPIRE_CONF_LIMIT = 1e12;
conf_number expire_conf_number(const char* word, bool fraction, double* value);
