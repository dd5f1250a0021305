// History file and index.
#pragma once

// History size in thousands of bytes.
long hist_size_k();
