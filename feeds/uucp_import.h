// UUCP batch and article-file import: rnews bags left in SUCK_UUCP and news
// spool trees converted into the store.
#pragma once

// One slice of the spool conversion (background pass).
void spool_convert();
// One slice of the UUCP bag import (background pass).
void uucp_suck();
// The manager's conversions of a news spool tree: the directory to convert,
// the mode (0 convert, 1 import), every group name taken, and the layout of
// the other server's spool.
void spool_convert_start(const char* dir);
void convert_set_mode(int mode);
void convert_set_all_names();
void convert_set_ms();
