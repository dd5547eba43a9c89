/*
 * Starts pthreads with a fixed stack size: spawn moves the body to the heap and hands its pointer
 * to run_body, which takes ownership, runs it and logs any exception so none escapes the thread.
 * join and detach each act once, clearing joinable_ first so repeats do nothing.
 */
#include "support/os_thread.hpp"

#include <cstring>
#include <memory>

#include "support/error.hpp"
#include "support/log.hpp"

namespace support {
namespace {

constexpr size_t kStackBytes = 2 * 1024 * 1024;

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (const std::exception& e) {
    // A thread's failure must not take the process down; its owner sees it ended.
    support::log("thread", std::string("thread ended with an exception: ") + e.what());
  } catch (...) {
    support::log("thread", "thread ended with an exception");
  }
  return nullptr;
}

}  // namespace

OsThread OsThread::spawn(std::function<void()> body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) support::internal_error("failed to spawn thread");
  pthread_attr_setstacksize(&attr, kStackBytes);
  auto* arg = new std::function<void()>(std::move(body));
  OsThread t;
  const int rc = pthread_create(&t.id_, &attr, run_body, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // run_body never started, so the body is still this function's to free.
    delete arg;
    support::internal_error("failed to spawn thread");
  }
  // Set only after a successful create, so a default OsThread is never joined or detached.
  t.joinable_ = true;
  return t;
}

void OsThread::join() {
  if (!joinable_) return;
  joinable_ = false;
  const int rc = pthread_join(id_, nullptr);
  if (rc != 0) support::internal_error(std::string("failed to join thread: ") + std::strerror(rc));
}

void OsThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(id_);
}

void spawn_detached(std::function<void()> body) { OsThread::spawn(std::move(body)).detach(); }

}  // namespace support
