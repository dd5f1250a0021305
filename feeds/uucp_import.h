// UUCP batch and article-file import: rnews bags left in SUCK_UUCP and news
// spool trees converted into the store.
#pragma once

// One slice of the spool conversion (background pass).
void spool_convert();
// One slice of the UUCP bag import (background pass).
void uucp_suck();
