// Disk-use accounting: a running count of the bytes the spool holds.
#pragma once

// Adds a signed byte count.
void diskuse_add(long n);
