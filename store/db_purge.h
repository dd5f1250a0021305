// Purge: bucket compaction and index patch.
#pragma once

// The fid of the purge output bucket, -1 none.
int purge_output_fid();
// Closes the purge output when it is open: 1, or 0 when the close failed.
int purge_output_close();
