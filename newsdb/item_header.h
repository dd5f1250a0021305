// Header values of article heads.
//
// Values are returned in one static buffer of 10,000 characters plus the
// terminator, overwritten by the next call. Single-threaded.
#pragma once

// The value of the header line that starts at line: the text after the
// colon with continuation lines joined; "" when empty, "FSRV-ERROR" when the
// line holds no colon.
const char* header_value(const char* line);
