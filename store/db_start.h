// Store start-up, shutdown and status.
#pragma once

// Flushes the index and closes the bucket and index side files. 1.
int db_close_files();
