#pragma once
// The transcribe function of the local back end: the application's own
// on-device engine on the uploaded audio, with a model from the server's
// models folder or else from the application's. Requests are transcribed one
// at a time in arrival order; one whose client has gone is stopped, and one
// that waited longer than the client waits for an answer is refused.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "backend/routes.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"

namespace backend {

// The application gives up on a transcription request after 60 s.
inline constexpr std::chrono::milliseconds kClientTimeout = std::chrono::seconds(60);

inline constexpr const char* kServerBusy = "The local server is busy with other transcriptions. Try again.";

struct LocalTranscriberOptions {
  // A request that waited this long for its turn is answered 503 unstarted.
  std::chrono::milliseconds queue_limit = kClientTimeout;
  // Makes the engine the requests run on, once, on the folder chosen (empty:
  // one with the default parameters).
  std::function<std::shared_ptr<speech::LocalEngine>(const speech::ModelFolder&)> make_engine;
  // Loads the model on a thread of its own as soon as the transcriber is
  // made, so that the first request is as quick as the later ones; without
  // a model then, as soon as one is installed in a folder.
  bool preload = false;
};

// `folders` in order of preference. The first that holds an installed model
// (small before base) is used for the rest of the run; a folder that gets a
// model later is found by the next request.
Transcriber make_local_transcriber(std::vector<speech::ModelFolder> folders, LocalTranscriberOptions options = {});

}  // namespace backend
