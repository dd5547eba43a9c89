#include "backend/local_transcriber.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "backend/connection.hpp"
#include "speech/local_engine.hpp"
#include "speech/model_catalogue.hpp"
#include "support/os_thread.hpp"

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

// Watches `folders` for files created or moved in (for a folder not made
// yet, its nearest existing parent). Set up before a look into the folders,
// so that nothing that lands after the look is missed. Costs nothing while
// it waits.
class FolderWatch {
 public:
  explicit FolderWatch(const std::vector<speech::ModelFolder>& folders) : fd_(inotify_init1(IN_CLOEXEC)) {
    for (const auto& f : folders) {
      if (!f.dir || fd_ < 0) continue;
      std::error_code ec;
      std::filesystem::path at = *f.dir;
      while (!at.empty() && !std::filesystem::is_directory(at, ec) && at != at.parent_path()) at = at.parent_path();
      if (!at.empty() && inotify_add_watch(fd_, at.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) >= 0) ++watches_;
    }
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Blocks until something changed; false when nothing could be watched.
  bool wait() {
    if (watches_ == 0) return false;
    alignas(inotify_event) char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    return n > 0;
  }

 private:
  int fd_;
  int watches_ = 0;
};

// The engine of the run, made on the first folder that holds a model.
struct EngineChoice {
  std::vector<speech::ModelFolder> folders;
  std::function<std::shared_ptr<speech::LocalEngine>(const speech::ModelFolder&)> make_engine;
  std::mutex lock;
  std::shared_ptr<speech::LocalEngine> engine;

  // The model to run and its engine; no id while no folder holds a model.
  std::pair<std::optional<std::string>, std::shared_ptr<speech::LocalEngine>> pick() {
    std::lock_guard lk(lock);
    std::optional<std::string> id;
    if (engine) {
      id = installed_in(engine->params().models);
    } else {
      for (const auto& folder : folders) {
        if ((id = installed_in(folder))) {
          engine = make_engine(folder);
          break;
        }
      }
    }
    return {id, engine};
  }
};

}  // namespace

Transcriber make_local_transcriber(std::vector<speech::ModelFolder> folders, LocalTranscriberOptions options) {
  speech::install_log_silencing();
  auto queue = std::make_shared<TurnQueue>();
  auto choice = std::make_shared<EngineChoice>();
  choice->folders = folders;
  choice->make_engine = options.make_engine;
  if (!choice->make_engine) {
    choice->make_engine = [](const speech::ModelFolder& folder) {
      return std::make_shared<speech::LocalEngine>(speech::local_engine_default_params(folder));
    };
  }
  if (options.preload) {
    // Loading takes seconds (longer than a streaming client waits for its
    // first answer); a request that comes meanwhile waits for this load
    // instead of starting its own. Without a model yet, the thread sleeps
    // until one of the folders changes and looks again.
    support::spawn_detached([choice] {
      for (;;) {
        FolderWatch watch(choice->folders);
        auto [id, engine] = choice->pick();
        if (id) return engine->preload(*id);
        if (!watch.wait()) return;
      }
    });
  }
  return [folders, choice, queue, options](const std::vector<float>& samples, const std::string& language,
                                           const TranscribeCall& call) -> std::expected<std::string, TranscribeError> {
    auto [id, chosen] = choice->pick();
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
