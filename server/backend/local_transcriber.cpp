#include "backend/local_transcriber.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "backend/connection.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"

namespace backend {

namespace {

std::optional<std::string> installed_in(const speech::ModelFolder& folder) {
  for (const char* id : {"small", "base"})
    if (speech::is_model_installed(folder, id)) return id;
  return std::nullopt;
}

// Requests take their turn in arrival order, one at a time.
class TurnQueue {
 public:
  enum class Wait { Turn, ClientGone, TooLong, Stopping };

  Wait wait(const TranscribeCall& call, std::chrono::milliseconds limit) {
    std::unique_lock lk(lock_);
    const uint64_t me = next_++;
    waiting_.push_back(me);
    for (;;) {
      if (!busy_ && waiting_.front() == me) {
        waiting_.pop_front();
        busy_ = true;
        return Wait::Turn;
      }
      Wait outcome = Wait::Turn;
      if (server_stopping()) outcome = Wait::Stopping;
      else if (call.client_gone && call.client_gone()) outcome = Wait::ClientGone;
      else if (std::chrono::steady_clock::now() - call.received >= limit) outcome = Wait::TooLong;
      if (outcome != Wait::Turn) {
        std::erase(waiting_, me);
        lk.unlock();
        changed_.notify_all();
        return outcome;
      }
      // The client's going away is only seen by looking.
      changed_.wait_for(lk, std::chrono::milliseconds(50));
    }
  }

  void done() {
    {
      std::lock_guard lk(lock_);
      busy_ = false;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<uint64_t> waiting_;
  uint64_t next_ = 0;
  bool busy_ = false;
};

TranscribeError stopped() {
  if (server_stopping()) return TranscribeError{503, "shutting_down", "The local server is stopping."};
  return TranscribeError{503, "client_gone", "The client closed the connection."};
}

}  // namespace

Transcriber make_local_transcriber(std::vector<speech::ModelFolder> folders, LocalTranscriberOptions options) {
  speech::install_log_silencing();
  auto choose = std::make_shared<std::mutex>();
  auto queue = std::make_shared<TurnQueue>();
  // Made with the folder chosen at the first request that finds a model.
  auto engine = std::make_shared<std::shared_ptr<speech::LocalEngine>>();
  auto make_engine = options.make_engine;
  if (!make_engine) {
    make_engine = [](const speech::ModelFolder& folder) {
      return std::make_shared<speech::LocalEngine>(speech::local_engine_default_params(folder));
    };
  }
  return [folders, choose, queue, engine, make_engine, options](
             const std::vector<float>& samples, const std::string& language,
             const TranscribeCall& call) -> std::expected<std::string, TranscribeError> {
    std::optional<std::string> id;
    std::shared_ptr<speech::LocalEngine> chosen;
    {
      std::lock_guard lk(*choose);
      if (*engine) {
        id = installed_in((*engine)->params().models);
      } else {
        for (const auto& folder : folders) {
          if ((id = installed_in(folder))) {
            *engine = make_engine(folder);
            break;
          }
        }
      }
      chosen = *engine;
    }
    if (!id) {
      std::string where;
      for (const auto& f : folders) where += (where.empty() ? "" : " or ") + (f.dir ? f.dir->string() : "");
      return std::unexpected(TranscribeError{
          503, "no_model",
          "The local server has no speech model. Download one on Quillora's Models page, or put ggml-base.bin in " +
              where + "."});
    }
    switch (queue->wait(call, options.queue_limit)) {
      case TurnQueue::Wait::ClientGone:
      case TurnQueue::Wait::Stopping: return std::unexpected(stopped());
      case TurnQueue::Wait::TooLong: return std::unexpected(TranscribeError{503, "busy", kServerBusy});
      case TurnQueue::Wait::Turn: break;
    }
    struct Done {
      TurnQueue& q;
      ~Done() { q.done(); }
    } done{*queue};
    speech::RunOptions run;
    run.should_stop = [gone = call.client_gone] { return server_stopping() || (gone && gone()); };
    auto text = chosen->transcription_task(*id, samples, language, {}, run);
    if (!text && text.error().text() == speech::kRunStopped) return std::unexpected(stopped());
    if (!text) return std::unexpected(TranscribeError{500, "transcription_failed", text.error().text()});
    return *text;
  };
}

}  // namespace backend
