// Purge: bucket compaction and index patch.
#pragma once

// The fid of the purge output bucket, -1 none.
int purge_output_fid();
