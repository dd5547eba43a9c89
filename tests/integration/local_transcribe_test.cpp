// The back end's transcribe function: the cloud client gets its bearer token
// through the session (renewing a spent one first), and the local server
// answers with what the on-device engine makes of the audio.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <future>

#include "account/email_commands.hpp"
#include "account_fixture.hpp"
#include "backend/event_server.hpp"
#include "backend/http_server.hpp"
#include "backend/local_transcriber.hpp"
#include "backend/routes.hpp"
#include "backend/service.hpp"
#include "speech/cloud_client.hpp"
#include "speech/cloud_token.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "support/engine_probe.hpp"
#include "support/time_scale.hpp"
#include "support/tiny_model.hpp"

namespace {

using accounttest::AccountTest;

bool speechtest_wait(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}
using namespace std::chrono_literals;

std::vector<float> tone(double seconds) {
  std::vector<float> s(static_cast<size_t>(seconds * 16000));
  for (size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(i * 2 * M_PI * 440.0 / 16000.0));
  return s;
}

speech::CloudService service_at(const std::string& base_url, const std::string& key) {
  return speech::CloudService{speech::transcribe_function_url(base_url), key, &speech::user_signed_in,
                              &speech::cloud_access_token};
}

TEST_F(AccountTest, CloudRequestWithASpentTokenRenewsItFirst) {
  fb.create_user("ada@example.com", "password1", "Ada");
  fb.set_access_token_ttl(30s);  // spent on arrival
  sign_in_as("ada@example.com");
  fb.set_access_token_ttl(3600s);
  ASSERT_FALSE(account::valid_access_token());
  std::vector<std::string> bearers;
  std::mutex m;
  fb.add_route("POST", "/functions/v1/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lk(m);
      bearers.push_back(req.get_header_value("Authorization"));
    }
    if (!fb.apikey_ok(req) || !fb.bearer_user(req)) {
      res.status = 401;
      res.set_content(R"({"message":"Invalid JWT"})", "application/json");
      return;
    }
    res.set_content(R"({"transcript":"  renewed first "})", "application/json");
  });
  store::Settings settings;
  auto text = speech::cloud_transcribe(tone(0.5), client, settings, service_at(be.base_url, be.publishable_key));
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(*text, "renewed first");
  EXPECT_EQ(fb.count("POST", "/auth/v1/token?grant_type=refresh_token"), 1u);
  ASSERT_EQ(bearers.size(), 1u);
  EXPECT_EQ(bearers[0], "Bearer " + stored()->access_token);
  EXPECT_TRUE(account::valid_access_token());

  // Signed out: no request, the sign-in text.
  ASSERT_TRUE(account::sign_out(client, be).has_value());
  auto none = speech::cloud_transcribe(tone(0.5), client, settings, service_at(be.base_url, be.publishable_key));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "Sign in to use Quillora Ultra.");
  EXPECT_EQ(bearers.size(), 1u);
}

// The local server's transcribe route with the real engine on a generated model.
class LocalTranscribe : public testing::Test {
 protected:
  void SetUp() override {
    backend::Options options;
    options.publishable_key = "sb_publishable_transcribe-test";
    options.fast_password_hashing = true;
    options.log_mail = false;
    svc = std::shared_ptr<backend::Service>(std::move(*backend::Service::open(options)));
    backend::RouteOptions routes;
    backend::LocalTranscriberOptions transcriber;
    transcriber.queue_limit = kQueueLimit;
    transcriber.make_engine = [this](const speech::ModelFolder& models) { return engine_on(models); };
    // The outcome of each request as the route gets it: its client may be
    // gone before the answer is written.
    routes.transcribe = [this, local = backend::make_local_transcriber({folder("server"), folder("app")}, transcriber)](
                            const std::vector<float>& samples, const std::string& language,
                            const backend::TranscribeCall& call) {
      auto answer = local(samples, language, call);
      std::lock_guard lk(outcomes_lock);
      outcomes.push_back(answer ? std::string("transcript") : answer.error().code);
      return answer;
    };
    backend::mount_routes(server, svc, routes);
    server.set_keep_alive_timeout(1);  // stop() waits for idle connections
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);
    user = *svc->create_user("ty@example.com", "password1", "Ty", true);
    token = svc->mint_access_token(user, 3600s);
  }
  void TearDown() override {
    probe->hold_passes(false);
    server.stop();
    thread.join();
    if (auto made = engine_on_hand()) made->release();
  }

  // A models folder of the test's, where the generated model counts as installed.
  speech::ModelFolder folder(const std::string& owner) const {
    return {.dir = dir / owner / "models", .installed_bytes = 1};
  }

  // The engine on `models`, made once: by the server for the folder it
  // chose, or by the test before the server needs it.
  std::shared_ptr<speech::LocalEngine> engine_on(const speech::ModelFolder& models) {
    std::lock_guard lk(engine_lock);
    if (!engine)
      engine = std::make_shared<speech::LocalEngine>(testsupport::EngineProbe::params(probe, dir / "engine.lock", models));
    EXPECT_EQ(engine->params().models.dir, models.dir);
    return engine;
  }
  std::shared_ptr<speech::LocalEngine> engine_on_hand() {
    std::lock_guard lk(engine_lock);
    return engine;
  }
  // The folder the server's engine loads from.
  std::optional<std::filesystem::path> chosen_folder() {
    auto made = engine_on_hand();
    return made ? made->params().models.dir : std::nullopt;
  }

  // A one-word model in the server's folder, loaded beforehand, so that
  // requests only wait for each other.
  void load_one_word_model() {
    testsupport::TinyModelOptions model;
    model.one_word = true;
    testsupport::write_tiny_model(dir / "server/models/ggml-base.bin", model);
    ASSERT_TRUE(engine_on(folder("server"))->load("base"));
  }

  static constexpr auto kQueueLimit = std::chrono::milliseconds(1000);

  // A transcribe request whose client waits at most `wait` for the answer.
  auto transcribe_within(std::chrono::milliseconds wait) {
    support::HttpRequest req;
    req.method = "POST";
    req.url = cloud(token).function_url;
    req.headers = {{"apikey", svc->options().publishable_key}, {"Authorization", "Bearer " + token}};
    req.parts = {{"file", speech::encode_wav(tone(1.0)), "audio.wav", "audio/wav"}, {"language_code", "en-IN", "", ""}};
    req.timeout = wait;
    return client.send(req);
  }

  speech::CloudService cloud(std::string bearer) {
    return speech::CloudService{"http://127.0.0.1:" + std::to_string(port) + "/functions/v1/transcribe",
                                svc->options().publishable_key, [] { return true; },
                                [bearer](const support::HttpClient&) -> support::Result<std::string> { return bearer; }};
  }

  std::vector<std::string> taken_outcomes() {
    std::lock_guard lk(outcomes_lock);
    return std::exchange(outcomes, {});
  }

  testsupport::TempDir dir;
  std::mutex outcomes_lock;
  std::vector<std::string> outcomes;
  std::mutex engine_lock;
  std::shared_ptr<speech::LocalEngine> engine;
  std::shared_ptr<testsupport::EngineProbe> probe = std::make_shared<testsupport::EngineProbe>();
  backend::HttpServer server;
  std::thread thread;
  int port = 0;
  std::shared_ptr<backend::Service> svc;
  std::string user, token;
  support::HttpClient client;
  store::Settings settings;
};

TEST_F(LocalTranscribe, AnswersWhatTheEngineHears) {
  testsupport::TinyModelOptions model;
  model.one_word = true;
  testsupport::write_tiny_model(dir / "server/models/ggml-base.bin", model);
  testsupport::write_tiny_model(dir / "app/models/ggml-small.bin", model);
  const auto audio = tone(2.0);
  auto text = speech::cloud_transcribe(audio, client, settings, cloud(token));
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  // The server's own folder comes before the application's; the engine run
  // here on the same model and audio (as 16-bit samples) says the same.
  ASSERT_EQ(chosen_folder(), dir / "server/models");
  std::vector<float> heard(audio.size());
  for (size_t i = 0; i < audio.size(); ++i)
    heard[i] = static_cast<float>(static_cast<int16_t>(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f)) / 32768.0f;
  auto expected = engine_on_hand()->transcription_task("base", heard, "unknown", {});
  ASSERT_TRUE(expected.has_value()) << expected.error().chain();
  std::string trimmed = *expected;
  trimmed.erase(0, trimmed.find_first_not_of(" \t\n"));
  trimmed.erase(trimmed.find_last_not_of(" \t\n") + 1);
  EXPECT_FALSE(trimmed.empty());
  EXPECT_EQ(*text, trimmed);
}

TEST_F(LocalTranscribe, TheApplicationsModelWhenTheServerHasNone) {
  testsupport::TinyModelOptions model;
  model.one_word = true;
  testsupport::write_tiny_model(dir / "app/models/ggml-base.bin", model);
  auto text = speech::cloud_transcribe(tone(0.2), client, settings, cloud(token));
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(chosen_folder(), dir / "app/models");
  EXPECT_EQ(engine_on_hand()->loaded_id(), "base");
}

TEST_F(LocalTranscribe, RefusalsAndTheMissingModel) {
  const auto audio = tone(0.5);
  auto no_model = speech::cloud_transcribe(audio, client, settings, cloud(token));
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().text(),
            "The local server has no speech model. Download one on Quillora's Models page, or put ggml-base.bin in " +
                (dir / "server/models").string() + " or " + (dir / "app/models").string() + ".");

  auto forged = speech::cloud_transcribe(audio, client, settings, cloud(token + "x"));
  ASSERT_FALSE(forged.has_value());
  EXPECT_EQ(forged.error().text(), "Invalid JWT");

  auto wrong_key = cloud(token);
  wrong_key.publishable_key = "sb_publishable_wrong";
  auto refused = speech::cloud_transcribe(audio, client, settings, wrong_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Invalid API key");

  // Not a WAV file.
  support::HttpRequest req;
  req.method = "POST";
  req.url = cloud(token).function_url;
  req.headers = {{"apikey", svc->options().publishable_key}, {"Authorization", "Bearer " + token}};
  req.parts = {{"file", "not audio", "audio.wav", "audio/wav"}, {"language_code", "unknown", "", ""}};
  auto res = client.send(req);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(nlohmann::json::parse(res->body)["message"], "The audio is not a WAV file.");
}

TEST_F(LocalTranscribe, OneAtATimeAndARequestQueuedPastItsClientsWaitIsRefused) {
  ASSERT_NO_FATAL_FAILURE(load_one_word_model());
  std::future<support::Result<std::string>> first, second;
  {
    // The engine is busy: the first request waits for it, the second for the first.
    auto turn = engine->take_turn();
    first = std::async(std::launch::async, [&] { return speech::cloud_transcribe(tone(1.0), client, settings, cloud(token)); });
    second = std::async(std::launch::async, [&] { return speech::cloud_transcribe(tone(1.0), client, settings, cloud(token)); });
    // One of them is refused once it has waited as long as a client waits.
    ASSERT_TRUE(speechtest_wait([&] {
      return first.wait_for(0ms) == std::future_status::ready || second.wait_for(0ms) == std::future_status::ready;
    }));
  }
  auto a = first.get();
  auto b = second.get();
  ASSERT_NE(a.has_value(), b.has_value());
  const auto& refused = a ? b : a;
  EXPECT_EQ(refused.error().text(), backend::kServerBusy);
  EXPECT_EQ(probe->take_passes().size(), 1u);
}

TEST_F(LocalTranscribe, ARequestWhoseClientLeftNeverRuns) {
  ASSERT_NO_FATAL_FAILURE(load_one_word_model());
  {
    auto turn = engine->take_turn();
    auto gone = transcribe_within(300ms);
    ASSERT_FALSE(gone.has_value());  // the client gave up
    std::this_thread::sleep_for(testsupport::scaled(300ms));  // the server notices within tens of milliseconds
  }
  // Had the first request stayed, it would run before this one.
  auto text = speech::cloud_transcribe(tone(1.0), client, settings, cloud(token));
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  const auto passes = probe->take_passes();
  ASSERT_EQ(passes.size(), 1u);
  EXPECT_EQ(passes[0].language, "auto");  // the second request's, not the first's "en-IN"
}

// A request whose client gives up while the engine runs it is stopped inside
// the engine, which then serves the next request.
TEST_F(LocalTranscribe, ARunWhoseClientLeavesIsStopped) {
  ASSERT_NO_FATAL_FAILURE(load_one_word_model());
  probe->hold_passes(true);
  auto gone = std::async(std::launch::async, [&] { return transcribe_within(testsupport::scaled(2s)); });
  ASSERT_TRUE(speechtest_wait([&] { return probe->pass_waiting(); }));
  ASSERT_FALSE(gone.get().has_value());  // the client gave up while the pass was under way
  probe->hold_passes(false);
  ASSERT_TRUE(speechtest_wait([&] {
    std::lock_guard lk(outcomes_lock);
    return !outcomes.empty();
  }));
  EXPECT_EQ(taken_outcomes(), std::vector<std::string>{"client_gone"});
  auto text = speech::cloud_transcribe(tone(1.0), client, settings, cloud(token));
  ASSERT_TRUE(text.has_value()) << text.error().chain();
  EXPECT_EQ(taken_outcomes(), std::vector<std::string>{"transcript"});
  EXPECT_EQ(probe->take_passes().size(), 2u);
}

// Made with preload, the transcriber loads a model before any request: one
// that lands in a folder after the start (moved in, as a download finishes)
// is loaded and warmed without a request, and the first request reads
// nothing more of the file.
TEST_F(LocalTranscribe, APreloadLoadsAModelThatLandsLaterBeforeAnyRequest) {
  backend::LocalTranscriberOptions options;
  options.make_engine = [this](const speech::ModelFolder& models) { return engine_on(models); };
  options.preload = true;
  auto local = backend::make_local_transcriber({folder("early"), folder("late")}, options);
  EXPECT_EQ(engine_on_hand(), nullptr);  // no model anywhere yet

  testsupport::TinyModelOptions model;
  model.one_word = true;
  testsupport::write_tiny_model(dir / "download/ggml-base.bin", model);
  std::filesystem::create_directories(dir / "late/models");
  std::filesystem::rename(dir / "download/ggml-base.bin", dir / "late/models/ggml-base.bin");
  ASSERT_TRUE(speechtest_wait(
      [&] {
        auto made = engine_on_hand();
        if (!made || made->loaded_id() != "base") return false;
        auto loaded = made->load("base");
        return loaded && (*loaded)->warm();
      },
      testsupport::scaled(20s)));
  EXPECT_EQ(chosen_folder(), dir / "late/models");

  probe->hold_reads(true);  // a read of the model file would wait here
  auto request = std::async(std::launch::async, [&] { return local(tone(1.0), "en", {}); });
  ASSERT_TRUE(speechtest_wait(
      [&] { return probe->read_waiting() || request.wait_for(0ms) == std::future_status::ready; },
      testsupport::scaled(20s)));
  EXPECT_FALSE(probe->read_waiting()) << "the request read the model again";
  probe->hold_reads(false);
  auto text = request.get();
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_FALSE(text->empty());
  EXPECT_EQ(probe->take_passes().size(), 1u);  // the warm-up is not a pass of a request
}

// Stopping the server stops the running transcription inside the engine
// and answers every queued one at once, before the running one has ended.
// A stop within a bound (the server process's) does not wait for a run that
// stays inside the engine: its client is answered while the pass is still
// held, and the stop says one request was left running.
TEST_F(LocalTranscribe, StoppingEndsTheRunningTranscriptionAndRefusesTheQueued) {
  ASSERT_NO_FATAL_FAILURE(load_one_word_model());
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "stop within a bound" : "stop");
    backend::EventServer events(server, backend::head_check(svc, true));
    ASSERT_TRUE(events.start("127.0.0.1", 0));
    auto send = [&] {
      support::HttpRequest req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(events.port()) + "/functions/v1/transcribe";
      req.headers = {{"apikey", svc->options().publishable_key}, {"Authorization", "Bearer " + token}};
      req.parts = {{"file", speech::encode_wav(tone(1.0)), "audio.wav", "audio/wav"}, {"language_code", "en", "", ""}};
      req.timeout = testsupport::scaled(30s);
      auto res = client.send(req);
      return res ? std::make_pair(res->status, res->body) : std::make_pair(-1L, std::string());
    };
    auto shutting_down = [](const std::pair<long, std::string>& answer) {
      EXPECT_EQ(answer.first, 503) << answer.second;
      const auto body = nlohmann::json::parse(answer.second, nullptr, false);
      EXPECT_EQ(body.is_object() ? body.value("error", "") : "", "shutting_down") << answer.second;
    };
    probe->hold_passes(true);
    auto running = std::async(std::launch::async, send);
    ASSERT_TRUE(speechtest_wait([&] { return probe->pass_waiting(); }));
    auto queued1 = std::async(std::launch::async, send);
    auto queued2 = std::async(std::launch::async, send);
    std::this_thread::sleep_for(200ms);  // both wait for their turn
    // The bound is far longer than the queued ones take to be answered.
    auto stopping = std::async(std::launch::async, [&]() -> size_t {
      if (bounded) return events.stop_within(testsupport::scaled(1s));
      events.stop();
      return 0;
    });
    // On a failure the held pass is let go before the stop is waited for.
    struct Release {
      testsupport::EngineProbe& probe;
      ~Release() { probe.hold_passes(false); }
    } release{*probe};
    // The queued requests are answered while the running pass is still held.
    for (auto* q : {&queued1, &queued2}) shutting_down(q->get());
    EXPECT_TRUE(probe->pass_waiting());
    if (bounded) {
      shutting_down(running.get());
      EXPECT_TRUE(probe->pass_waiting());
      probe->hold_passes(false);
      EXPECT_EQ(stopping.get(), 1u);  // it had returned, with the run left going
      events.stop();                  // waits for the run now let go
    } else {
      probe->hold_passes(false);
      auto [status, body] = running.get();
      EXPECT_EQ(status, 503) << body;
      EXPECT_EQ(stopping.get(), 0u);
    }
    // The queued ones waited for the one worker that transcribes, not in
    // the transcriber: only the running one reached it.
    EXPECT_EQ(taken_outcomes(), (std::vector<std::string>{"shutting_down"}));
  }
}

// A client that sends its request and then half-closes its side still reads
// the answer: only a client that is gone stops its transcription.
TEST_F(LocalTranscribe, AHalfClosedClientGetsItsTranscript) {
  ASSERT_NO_FATAL_FAILURE(load_one_word_model());
  backend::EventServer events(server, backend::head_check(svc, true));
  ASSERT_TRUE(events.start("127.0.0.1", 0));
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
                           "Content-Type: audio/wav\r\n\r\n" +
                           speech::encode_wav(tone(1.0)) +
                           "\r\n--b\r\nContent-Disposition: form-data; name=\"language_code\"\r\n\r\nen\r\n--b--\r\n";
  const std::string request = "POST /functions/v1/transcribe HTTP/1.1\r\nHost: x\r\napikey: " +
                              svc->options().publishable_key + "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(events.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (std::string_view left = request; !left.empty();) {
    const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    left.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (const auto end = std::chrono::steady_clock::now() + testsupport::scaled(30s);
       std::chrono::steady_clock::now() < end;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find("\"transcript\"") != std::string::npos || got.find("\"error\"") != std::string::npos) break;
  }
  ::close(fd);
  // Interim answers may come first; the last one is the request's.
  const size_t last = got.rfind("HTTP/1.1 ");
  ASSERT_NE(last, std::string::npos) << got;
  EXPECT_EQ(got.substr(last, 12), "HTTP/1.1 200") << got;
  EXPECT_EQ(taken_outcomes(), std::vector<std::string>{"transcript"});
}

// A language code that is not one is the client's fault: a 400, and the
// engine never runs.
TEST_F(LocalTranscribe, ALanguageCodeThatIsNotOneIsABadRequest) {
  ASSERT_NO_FATAL_FAILURE(load_one_word_model());
  for (const std::string& code : {std::string("en\0x", 4), std::string("\0", 1), std::string("en IN"),
                                  std::string("\xff\xfe"), std::string(40, 'a')}) {
    support::HttpRequest req;
    req.method = "POST";
    req.url = cloud(token).function_url;
    req.headers = {{"apikey", svc->options().publishable_key}, {"Authorization", "Bearer " + token}};
    req.parts = {{"file", speech::encode_wav(tone(0.5)), "audio.wav", "audio/wav"}, {"language_code", code, "", ""}};
    auto res = client.send(req);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_EQ(nlohmann::json::parse(res->body, nullptr, false)["error"], "bad_request") << res->body;
  }
  EXPECT_TRUE(probe->take_passes().empty());
}

}  // namespace
