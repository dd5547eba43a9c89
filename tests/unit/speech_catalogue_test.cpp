// The model catalogue: the installed threshold, the automatic choice by
// memory, and the local_models answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "speech/model_catalogue.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory, and model files go under its "models" folder as
// ggml-<id>.bin.
class Catalogue : public ::testing::Test {
 protected:
  // A sparse file of `bytes` bytes.
  void place(const std::string& id, uint64_t bytes) {
    // The folder is created on demand, so place works both before any model exists and after a
    // test has removed the whole folder.
    fs::create_directories(dir.path() / "models");
    const auto p = dir.path() / "models" / ("ggml-" + id + ".bin");
    // resize_file needs an existing file. Opening and closing it first also empties any earlier
    // file of the same id, so placing an id again sets its new size.
    std::ofstream(p, std::ios::binary).close();
    fs::resize_file(p, bytes);
  }

  // dir must stay declared before folder: members are initialised in declaration order, and folder
  // reads dir.path().
  testsupport::TempDir dir;
  // The catalogue's own thresholds.
  const speech::ModelFolder folder{.dir = dir.path() / "models"};
};

// Default thresholds are 127,800,000 bytes for base, 419,400,000 for small and 1 byte for medium.
// Both overloads agree when the folder sets no threshold of its own.
TEST_F(Catalogue, InstalledAtTheThresholdAndNotOneByteBelow) {
  for (const auto& [id, bytes] : {std::pair{"base", 127'800'000u}, {"small", 419'400'000u}, {"medium", 1u}}) {
    EXPECT_EQ(speech::installed_threshold(id), bytes) << id;
    EXPECT_EQ(speech::installed_threshold(folder, id), bytes) << id;  // a folder without its own
  }
  EXPECT_FALSE(speech::is_model_installed(folder, "base"));
  // One byte short of base's threshold still reads as not installed.
  place("base", 127'799'999);
  EXPECT_FALSE(speech::is_model_installed(folder, "base"));
  place("base", 127'800'000);
  EXPECT_TRUE(speech::is_model_installed(folder, "base"));
  place("small", 419'399'999);
  EXPECT_FALSE(speech::is_model_installed(folder, "small"));
  // An id outside the table also needs only 1 byte, so a 1-byte file counts and a 0-byte file does
  // not.
  place("other", 1);
  EXPECT_TRUE(speech::is_model_installed(folder, "other"));
  place("empty", 0);
  EXPECT_FALSE(speech::is_model_installed(folder, "empty"));
}

// A directory at the model's path does not count. A symlink is judged by its target, and a
// dangling link reads as not installed.
TEST_F(Catalogue, OnlyRegularFilesCountAndLinksAreFollowed) {
  fs::create_directories(dir.path() / "models" / "ggml-base.bin");
  EXPECT_FALSE(speech::is_model_installed(folder, "base"));
  // Removed so the symlink can take the same name.
  fs::remove(dir.path() / "models" / "ggml-base.bin");
  place("real", 127'800'000);
  fs::create_symlink(dir.path() / "models" / "ggml-real.bin", dir.path() / "models" / "ggml-base.bin");
  EXPECT_TRUE(speech::is_model_installed(folder, "base"));
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "models" / "ggml-small.bin");
  EXPECT_FALSE(speech::is_model_installed(folder, "small"));
}

TEST_F(Catalogue, WithoutAModelsFolderNothingIsInstalled) {
  place("base", 127'800'000);
  // A default ModelFolder has no directory, so the file placed in the temporary folder is never
  // looked at. model_file_path fails with an error instead of returning a path.
  const speech::ModelFolder none;
  EXPECT_FALSE(speech::is_model_installed(none, "base"));
  auto p = speech::model_file_path(none, "base");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), "local speech models directory not initialized");
}

// installed_bytes replaces the threshold: a 1000-byte base counts for lowered but not for the
// default folder, and a 999-byte small falls short. medium still reports 1.
TEST_F(Catalogue, ALoweredThresholdCountsForCatalogueIdsOnly) {
  const speech::ModelFolder lowered{.dir = dir.path() / "models", .installed_bytes = 1000};
  place("base", 1000);
  place("small", 999);
  EXPECT_TRUE(speech::is_model_installed(lowered, "base"));
  EXPECT_FALSE(speech::is_model_installed(folder, "base"));
  EXPECT_FALSE(speech::is_model_installed(lowered, "small"));
  EXPECT_EQ(speech::installed_threshold(lowered, "medium"), 1u);
}

// With "auto", 7.5 GB or more picks small unless only base is installed, and below that picks
// base. A named base or small is taken whatever is installed. medium, an empty setting and "Auto"
// (case matters) all give base.
TEST_F(Catalogue, AutomaticChoiceByMemory) {
  struct Case {
    const char* setting;
    double ram_gb;
    bool base_installed;
    bool small_installed;
    const char* id;
  };
  const std::vector<Case> cases = {
      {"auto", 8.0, true, false, "base"},    // an installed base beats a missing small
      {"auto", 8.0, false, false, "small"},
      {"auto", 8.0, false, true, "small"},
      {"auto", 8.0, true, true, "small"},
      {"auto", 7.5, false, false, "small"},
      {"auto", 7.49, false, true, "base"},
      {"auto", 4.0, false, false, "base"},
      {"base", 16.0, false, true, "base"},
      {"small", 4.0, true, false, "small"},  // named models are taken as named
      {"medium", 16.0, false, true, "base"},
      {"", 16.0, false, false, "base"},
      {"Auto", 16.0, false, false, "base"},
  };
  for (const auto& c : cases) {
    // Clearing the folder stops one case's files from leaking into the next.
    fs::remove_all(dir.path() / "models");
    if (c.base_installed) place("base", 127'800'000);
    if (c.small_installed) place("small", 419'400'000);
    EXPECT_EQ(speech::resolve_local_model(folder, c.setting, c.ram_gb), c.id)
        << c.setting << " " << c.ram_gb << " " << c.base_installed << c.small_installed;
  }
}

// With installed_bytes 1000, the 1000-byte small reads as downloaded and the absent base does not.
// Entries come out as base, then small.
TEST_F(Catalogue, LocalModelsAnswerListsTheCatalogueInOrder) {
  place("small", 1000);
  const auto answer = speech::local_models_answer({.dir = dir.path() / "models", .installed_bytes = 1000});
  EXPECT_EQ(answer.dump(),
            R"([{"id":"base","name":"Quillora Lite","description":"Small and quick. Fine for clear speech in a quiet )"
            R"(room.","size_mb":142,"downloaded":false,"min_ram_gb":4},{"id":"small","name":"Quillora Pro",)"
            R"("description":"Better accuracy, especially for Hindi and other non-English speech. About 2)"
            "\u00d7"
            R"( slower than Lite.","size_mb":466,"downloaded":true,"min_ram_gb":8}])");
}

}  // namespace
