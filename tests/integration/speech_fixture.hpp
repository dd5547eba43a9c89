#pragma once
// Shared set-up of the speech tests: a models folder in a fresh temporary
// directory with the installed threshold lowered to fit the generated model,
// an engine of the test's own on it with one thread (the test machines are
// busy), and audio makers.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "speech/cloud_client.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "support/engine_probe.hpp"
#include "support/fake_transcribe.hpp"
#include "support/temp_dir.hpp"
#include "support/time_scale.hpp"
#include "support/tiny_model.hpp"

namespace speechtest {

inline constexpr const char* kApiKey = "sb_publishable_test_key";
inline constexpr const char* kToken = "test-access-token";

// A tone of `seconds` at `amplitude`.
inline std::vector<float> tone(double seconds, float amplitude = 0.3f, float step = 0.07f) {
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = amplitude * std::sin(static_cast<float>(i) * step);
  return s;
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + testsupport::scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

class SpeechTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech::install_log_silencing();
    testsupport::ProbedEngine probed(dir.path() / "engine.lock", model_folder());
    engine = probed.engine;
    probe = probed.probe;
  }
  void TearDown() override { engine->release(); }

  std::vector<speech::PassRecord> take_pass_log() { return probe->take_passes(); }
  int take_detection_count() { return probe->take_detections(); }

  std::filesystem::path models() const { return dir.path() / "models"; }
  // The test's models folder, where the generated model counts as installed.
  speech::ModelFolder model_folder() const { return {.dir = models(), .installed_bytes = 1}; }
  std::filesystem::path model_file(const std::string& id) const { return models() / ("ggml-" + id + ".bin"); }
  void install(const std::string& id, const testsupport::TinyModelOptions& options = {}) {
    testsupport::write_tiny_model(model_file(id), options);
  }
  void install_damaged(const std::string& id) {
    std::filesystem::create_directories(models());
    testsupport::write_all(model_file(id), std::string(4096, 'x'));
  }

  // A cloud service that talks to `fake` on `server`.
  speech::CloudService cloud(testsupport::LoopbackServer& server, bool signed_in = true) const {
    return speech::CloudService{server.base_url() + "/functions/v1/transcribe", kApiKey,
                                [signed_in] { return signed_in; },
                                [](const support::HttpClient&) -> support::Result<std::string> { return kToken; }};
  }

  testsupport::TempDir dir;
  std::shared_ptr<speech::LocalEngine> engine;
  std::shared_ptr<testsupport::EngineProbe> probe;
};

}  // namespace speechtest
