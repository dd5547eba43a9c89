// The cloud transcription with the real session: the transcription fake
// shares the auth fake's server and checks its keys and tokens; the speech
// side reads the session and its token through cloud_token.hpp.
#include "account_fixture.hpp"
#include "speech/batch.hpp"
#include "speech/cloud_client.hpp"
#include "speech/cloud_token.hpp"
#include "support/fake_transcribe.hpp"

namespace {

// Reuses the account fixture's fake auth server and client, and mounts the transcription fake as
// one more route on that same server, so clips are checked against the session the auth fake
// actually issued.
class SpeechSession : public accounttest::AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    // The fake accepts a clip only when its apikey passes the auth fake's key check and its bearer
    // token names a user the auth fake knows, so a token that did not come from a real sign-in is
    // turned away.
    fake.set_checks([this](const httplib::Request& r) { return fb.apikey_ok(r); },
                    [this](const httplib::Request& r) { return fb.bearer_user(r).has_value(); });
    fb.add_route("POST", "/functions/v1/transcribe",
                 [this](const httplib::Request& req, httplib::Response& res) { fake.handle(req, res); });
    // Unlike the shared speech fixture, the signed-in test and the token source here are the real
    // session functions, not lambdas.
    service = speech::CloudService{speech::transcribe_function_url(fb.base_url()), fb.publishable_key(),
                                   &speech::user_signed_in, &speech::cloud_access_token};
  }

  // The checks installed in SetUp decide which keys and tokens pass.
  testsupport::FakeTranscribe fake{"unused", "unused"};
  speech::CloudService service;
  // Half a second of constant level at 16 kHz; the fake's reply counts these 8000 samples.
  std::vector<float> clip = std::vector<float>(8000, 0.1f);
};

// Default settings pick the cloud, yet without a session the effective provider falls back to the
// device. The token, and with it the upload, fails before any clip reaches the fake.
TEST_F(SpeechSession, SignedOutMeansTheDeviceAndNoToken) {
  EXPECT_FALSE(speech::user_signed_in());
  store::Settings s;  // the cloud is the default provider
  EXPECT_EQ(speech::effective_provider(s, service), store::SttProvider::Local);
  auto token = speech::cloud_access_token(client);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "Sign in to use Quillora Ultra.");
  auto r = speech::cloud_transcribe(clip, client, s, service);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Sign in to use Quillora Ultra.");
  EXPECT_TRUE(fake.clips().empty());
}

TEST_F(SpeechSession, SignedInClipsCarryTheSessionsToken) {
  fb.create_user("ana@example.com", "secret-pass-1", "Ana");
  sign_in_as("ana@example.com");
  ASSERT_TRUE(speech::user_signed_in());
  store::Settings s;
  EXPECT_EQ(speech::effective_provider(s, service), store::SttProvider::Sarvam);
  speech::LocalEngine unused;  // the cloud does the work
  auto r = speech::transcribe_clip(unused, clip, client, s, service);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(*r, "heard 8000 samples");
  const auto clips = fake.clips();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].authorization, "Bearer " + stored()->access_token);
  EXPECT_EQ(clips[0].apikey, fb.publishable_key());
}

TEST_F(SpeechSession, ASpentTokenIsRenewedBeforeTheUpload) {
  fb.create_user("ben@example.com", "secret-pass-2");
  // A 30 s lifetime is inside the 60 s margin, so the token counts as spent at once. The lifetime
  // is raised again so the renewed token stays valid; exactly one refresh request is expected.
  fb.set_access_token_ttl(std::chrono::seconds(30));  // spent at once (60 s margin)
  sign_in_as("ben@example.com");
  const std::string first = stored()->access_token;
  fb.set_access_token_ttl(std::chrono::seconds(3600));
  store::Settings s;
  auto r = speech::cloud_transcribe(clip, client, s, service);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_NE(stored()->access_token, first);
  EXPECT_EQ(fake.clips().at(0).authorization, "Bearer " + stored()->access_token);
  EXPECT_EQ(fb.count("POST", "/auth/v1/token?grant_type=refresh_token"), 1u);
}

}  // namespace
