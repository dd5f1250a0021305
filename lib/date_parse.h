// Date parser: article and command dates to seconds UT.
//
// Reads the common RFC 822 / RFC 1036 forms leniently:
//   [weekday[,]] day month year time [zone [zone]]
// The month is any word whose first three letters name one (any case); a
// two-digit year below 50 is 20xx, above it 19xx; the time is h:m[:s] or 2, 3
// or 4 digits; up to two zone words (numeric offsets, zone names, military
// letters) are summed, and a sum beyond 27 hours counts as none. The fields
// are converted as UT: the machine's own zone plays no part. An unreadable
// text gives 0; nothing is logged.
#pragma once

#include <ctime>

// Seconds UT of a date text; 0 when it cannot be read.
time_t nntp_date_parse(const char* text);
// 1 when the word reads as a time of day (hours, minutes, seconds set;
// all three are 0 first), else 0.
int date_parse_time(const char* word, int* hours, int* minutes, int* seconds);
// Seconds to add to a written time in this zone to get UT (+0200 gives -7200).
int date_parse_zone(const char* word);
// Seconds west of UT of a zone name or military letter; 0 when unknown.
int date_zone_name(const char* word);
// 0..11 from the word's first three letters (any case); -1 when none.
int date_month(const char* word);
