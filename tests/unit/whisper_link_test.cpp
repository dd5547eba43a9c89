// whisper.cpp is built from source into this binary; make sure the library is
// really there and reports the CPU backend we build it with.
#include <gtest/gtest.h>
#include <whisper.h>

#include <string>

TEST(WhisperLink, ReportsSystemInfoWithoutAModel) {
  const std::string info = whisper_print_system_info();
  EXPECT_NE(info.find("CPU"), std::string::npos) << info;
  // No model is loaded: the context-free API must refuse a missing file.
  whisper_context_params params = whisper_context_default_params();
  EXPECT_EQ(whisper_init_from_file_with_params("/nonexistent/ggml-none.bin", params), nullptr);
}
