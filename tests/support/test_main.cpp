// Entry of every test program: the process runs in a temporary directory
// with a small torva.conf (see test_config.h), so logs, work files and the
// allocator's trace files stay out of the build tree, and the configuration
// file is always found. With TORVA_TEST_NO_CONFIG set (a death test that needs
// a process which never read a configuration) no file is loaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/test_config.h"
#include "tests/support/tmpdir.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  temp_dir home;
  if (chdir(home.path.c_str()) != 0) return 2;
  if (!std::getenv("TORVA_TEST_NO_CONFIG")) test_config(home);
  int rc = RUN_ALL_TESTS();
  if (chdir("/") != 0) return 2;
  return rc;
}
