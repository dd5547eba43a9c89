// Model downloads against the fake model repository: progress events with
// and without a length, the cut-off and stalled transfers, the busy flag, and
// local_models seeing the file as soon as it is complete.
#include <future>
#include <mutex>

#include "shell/events.hpp"
#include "speech/model_store.hpp"
#include "speech_fixture.hpp"
#include "support/fake_model_repo.hpp"

namespace {

// One event as the shell's event sink delivered it, copied so it outlives the string views the
// sink receives.
struct Event {
  std::string target;
  std::string name;
  nlohmann::json payload;
};

// Fixture that records every event the download emits and runs each download against a local fake
// repository. It sets the model-size threshold low so that files of a few megabytes count as
// complete.
class Download : public speechtest::SpeechTest {
 protected:
  void SetUp() override {
    SpeechTest::SetUp();
    // The sink can be called from a download running on another thread, as in OneDownloadAtATime,
    // so each append takes the lock.
    shell::set_event_sink([this](std::string_view target, std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lk(lock);
      events.push_back({std::string(target), std::string(name), payload});
    });
  }
  void TearDown() override {
    // The sink captures `this`, so it is cleared before the base teardown, while the fixture still
    // exists.
    shell::set_event_sink(nullptr);
    SpeechTest::TearDown();
  }

  // The default 30 s stall window is far longer than any test waits;
  // StalledTransferIsEndedAndCleanedUp passes 1 s so the stall fires quickly.
  support::Result<void> fetch(const std::string& id, std::chrono::seconds stall = std::chrono::seconds(30)) {
    return speech::download_model(client, folder, id, speech::DownloadOptions{repo.base_url(), stall});
  }
  std::vector<Event> taken() {
    std::lock_guard lk(lock);
    // Swapping in an empty vector means each call returns only the events since the previous call.
    return std::exchange(events, {});
  }
  bool part_left(const std::string& id) const {
    return std::filesystem::exists(models() / ("ggml-" + id + ".part"));
  }

  // A file below `installed_bytes` counts as incomplete. For example, 1,000,000 bytes fail,
  // 5,000,000 pass, and 7,000,000 pass.
  static constexpr uint64_t kThreshold = 4'000'000;
  // Files of a few MB stand in for the real sizes.
  speech::ModelFolder folder{.dir = models(), .installed_bytes = kThreshold};
  testsupport::FakeModelRepo repo;
  support::HttpClient client;
  std::mutex lock;
  std::vector<Event> events;
};

TEST_F(Download, WithALengthProgressEventsCarryTheTotal) {
  repo.serve("ggml-base.bin", {.size = 7'000'000});
  ASSERT_TRUE(fetch("base"));
  const auto ev = taken();
  // 7,000,000 bytes cross 2 MiB (2,097,152), 4 MiB (4,194,304) and 6 MiB (6,291,456), so there are
  // three progress events plus the final one at 7,000,000.
  ASSERT_EQ(ev.size(), 4u);  // after 2, 4 and 6 MiB, then the final one
  uint64_t last = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    EXPECT_EQ(ev[i].target, "*");
    EXPECT_EQ(ev[i].name, "model-download");
    EXPECT_EQ(ev[i].payload["id"], "base");
    EXPECT_EQ(ev[i].payload["total"], 7'000'000u);
    EXPECT_GT(ev[i].payload["downloaded"].get<uint64_t>(), last);
    last = ev[i].payload["downloaded"];
  }
  // Progress is reported only after a step has been crossed, so the first count is already past
  // kProgressStep.
  EXPECT_GT(ev[0].payload["downloaded"].get<uint64_t>(), speech::kProgressStep);
  EXPECT_EQ(ev.back().payload["downloaded"], 7'000'000u);
  EXPECT_EQ(std::filesystem::file_size(model_file("base")), 7'000'000u);
  EXPECT_FALSE(part_left("base"));
  EXPECT_FALSE(speech::download_busy());
}

TEST_F(Download, WithoutALengthTheTotalIsZeroUntilTheFinalEvent) {
  repo.serve("ggml-small.bin", {.size = 5'000'000, .send_length = false});
  ASSERT_TRUE(fetch("small"));
  const auto ev = taken();
  // 5,000,000 bytes cross only the 2 MiB and 4 MiB steps. Both of those events report total 0, and
  // the final one reports the bytes received as the total.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].payload["total"], 0u);
  EXPECT_EQ(ev[1].payload["total"], 0u);
  EXPECT_EQ(ev[2].payload["downloaded"], 5'000'000u);
  EXPECT_EQ(ev[2].payload["total"], 5'000'000u);
  EXPECT_TRUE(speech::is_model_installed(folder, "small"));
}

TEST_F(Download, CutOffBodyIsIncompleteAndLeavesNoPartFile) {
  repo.serve("ggml-base.bin", {.size = 7'000'000, .cut_at = 3'500'000});
  auto r = fetch("base");
  ASSERT_FALSE(r);
  // The received count appears in whole megabytes, so 3,500,000 bytes read as 3.
  EXPECT_EQ(r.error().text(), "Download was incomplete (3 MB received); please try again");
  EXPECT_FALSE(part_left("base"));
  EXPECT_FALSE(std::filesystem::exists(model_file("base")));
  EXPECT_FALSE(speech::download_busy());
}

// Without a length, a broken connection is no end of the file, however
// many bytes came: the client's error, no model installed and no part left.
TEST_F(Download, BrokenTransferWithoutALengthIsAFailureNotAModel) {
  // 5,000,000 bytes is already above the 4,000,000 threshold, so only the client's transfer error
  // can make this download fail.
  repo.serve("ggml-base.bin", {.size = 7'000'000, .send_length = false, .cut_at = 5'000'000});
  auto r = fetch("base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transfer closed with outstanding read data remaining");
  EXPECT_FALSE(std::filesystem::exists(model_file("base")));
  EXPECT_FALSE(part_left("base"));
  EXPECT_FALSE(speech::is_model_installed(folder, "base"));
  EXPECT_FALSE(speech::download_busy());
  for (const auto& e : taken()) EXPECT_EQ(e.payload["total"], 0u) << e.payload.dump();  // no final event
  // The next attempt starts again and installs the whole file.
  repo.serve("ggml-base.bin", {.size = 7'000'000, .send_length = false});
  ASSERT_TRUE(fetch("base"));
  EXPECT_EQ(std::filesystem::file_size(model_file("base")), 7'000'000u);
}

TEST_F(Download, FileBelowTheThresholdIsIncompleteEvenWithoutALength) {
  // With no length and a clean close, the size check is the only test. 1,000,000 is below
  // 4,000,000, so the download fails.
  repo.serve("ggml-base.bin", {.size = 1'000'000, .send_length = false});
  auto r = fetch("base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Download was incomplete (1 MB received); please try again");
  EXPECT_FALSE(part_left("base"));
}

TEST_F(Download, StalledTransferIsEndedAndCleanedUp) {
  // The repository stops sending at 3,000,000 bytes. With a 1 s window, the download ends long
  // before the fixture's default 30 s would.
  repo.serve("ggml-base.bin", {.size = 7'000'000, .stall_at = 3'000'000});
  auto r = fetch("base", std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The download stopped: no data arrived for 1 seconds. Please try again.");
  EXPECT_FALSE(part_left("base"));
  EXPECT_FALSE(speech::download_busy());
  // The next attempt is accepted.
  repo.serve("ggml-base.bin", {.size = 5'000'000});
  EXPECT_TRUE(fetch("base"));
}

TEST_F(Download, ErrorStatusFailsBeforeAnyFileIsMade) {
  auto r = fetch("base");  // nothing served: 404
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "The model server answered 404 Not Found");
  EXPECT_FALSE(part_left("base"));
  repo.serve("ggml-small.bin", {.body = "busy", .status = 503});
  auto busy = fetch("small");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "The model server answered 503 Service Unavailable");
  // Neither failure produced a progress event, because the status is checked before any body is
  // read.
  EXPECT_TRUE(taken().empty());
  EXPECT_FALSE(speech::download_busy());
}

TEST_F(Download, OneDownloadAtATime) {
  // Base stalls at 3,000,000 bytes, so the first download stays busy until release_stalls().
  repo.serve("ggml-base.bin", {.size = 7'000'000, .stall_at = 3'000'000});
  repo.serve("ggml-small.bin", {.size = 5'000'000});
  auto first = std::async(std::launch::async, [&] { return fetch("base"); });
  // Waiting for the busy flag makes sure the second fetch starts while the first is still running.
  ASSERT_TRUE(speechtest::wait_for([] { return speech::download_busy(); }));
  auto second = fetch("small");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "A download is already in progress");
  EXPECT_TRUE(speech::download_busy());  // the running one keeps the flag
  repo.release_stalls();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(speech::is_model_installed(folder, "base"));
  EXPECT_TRUE(fetch("small"));
  // Only one request reached the repository, so the rejected attempt sent none.
  EXPECT_EQ(repo.requests("ggml-small.bin"), 1);
}

TEST_F(Download, UnknownOrInstalledModelsSendNoRequest) {
  auto unknown = fetch("tiny");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "Unknown model 'tiny'");
  install("base");
  EXPECT_TRUE(fetch("base"));
  // The unknown id and the already installed model both return before any request is made.
  EXPECT_EQ(repo.requests("ggml-tiny.bin") + repo.requests("ggml-base.bin"), 0);
  EXPECT_TRUE(taken().empty());
}

TEST_F(Download, ShortFileIsReplacedAndTheModelLoadsFromTheDownload) {
  std::filesystem::create_directories(models());
  testsupport::write_all(model_file("base"), "short");
  EXPECT_EQ(speech::local_models_answer(folder)[0]["downloaded"], false);
  repo.serve("ggml-base.bin", {.body = testsupport::cached_tiny_model()});
  // The threshold is lowered so the downloaded tiny model counts as installed, while the five-byte
  // file written earlier did not.
  folder.installed_bytes = 1'000'000;
  ASSERT_TRUE(fetch("base"));
  EXPECT_EQ(speech::local_models_answer(folder)[0]["downloaded"], true);
  EXPECT_EQ(testsupport::read_all(model_file("base")), testsupport::cached_tiny_model());
  auto text = engine->transcription_task("base", speechtest::tone(1.0), "", {});
  EXPECT_TRUE(text) << text.error().chain();
}

TEST_F(Download, WithoutAModelsFolder) {
  // An empty folder has no directory. The download fails with this text and leaves the busy flag
  // clear.
  folder = {};
  auto r = fetch("base");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local speech models directory not initialized");
  EXPECT_FALSE(speech::download_busy());
}

}  // namespace
