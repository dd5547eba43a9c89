#include "speech/engine_thread.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "support/os_thread.hpp"

namespace speech {
namespace {

struct Job {
  const std::function<void()>* work = nullptr;
  std::exception_ptr error;
  bool done = false;
};

struct EngineThread {
  std::mutex lock;
  std::condition_variable wake;      // a job was queued
  std::condition_variable finished;  // a job is done
  std::deque<Job*> queue;
  bool started = false;

  // Sleeps on its condition while there is no work.
  void serve() {
    on_it = true;
    std::unique_lock lk(lock);
    for (;;) {
      wake.wait(lk, [&] { return !queue.empty(); });
      Job* job = queue.front();
      queue.pop_front();
      lk.unlock();
      try {
        (*job->work)();
      } catch (...) {
        job->error = std::current_exception();
      }
      lk.lock();
      job->done = true;
      finished.notify_all();
    }
  }

  static thread_local bool on_it;
};

thread_local bool EngineThread::on_it = false;

EngineThread& engine_thread() {
  // Leaked on purpose: the thread may still be in a pass while statics are
  // destroyed at exit.
  static auto* t = new EngineThread();
  return *t;
}

}  // namespace

void run_on_engine_thread(const std::function<void()>& work) {
  if (EngineThread::on_it) return work();
  EngineThread& t = engine_thread();
  Job job{&work};
  {
    std::unique_lock lk(t.lock);
    if (!t.started) {
      t.started = true;
      support::spawn_detached([&t] { t.serve(); });
    }
    t.queue.push_back(&job);
    t.wake.notify_one();
    t.finished.wait(lk, [&] { return job.done; });
  }
  if (job.error) std::rethrow_exception(job.error);
}

}  // namespace speech
