// Overview files.
#pragma once

// Overview storage in thousands of bytes (0 when negative).
long xover_storage_k();
