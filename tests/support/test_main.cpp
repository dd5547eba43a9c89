#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  // ggml starts gdb on an abort and leaves hung processes behind.
  setenv("GGML_NO_BACKTRACE", "1", 1);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
