#pragma once
// An unbounded multi-producer, single-consumer queue. Sending never blocks
// (a short lock and a push). The channel closes when every Sender is gone;
// the Receiver then drains what is left and sees Closed. A send after the
// Receiver is gone is dropped and reported as false.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace support {

namespace detail {
template <class T>
struct ChannelState {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<T> items;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    if (state_) {
      std::lock_guard lk(state_->lock);
      ++state_->senders;
    }
  }
  Sender(const Sender& o) : Sender(o.state_) {}
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Any thread. False when the receiver is gone (the value is dropped).
  bool send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lk(state_->lock);
      if (!state_->receiver_alive) return false;
      state_->items.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // Drops this end; the last one closes the channel.
  void reset() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lk(state_->lock);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  explicit operator bool() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

struct Timeout {};
struct Closed {};

template <class T>
class Receiver {
 public:
  using Outcome = std::variant<T, Timeout, Closed>;

  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The consumer thread only. Waits for a value until `deadline`.
  Outcome recv_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(state_->lock);
    state_->ready.wait_until(lk, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked();
  }

  // Waits without a limit: a value or Closed.
  Outcome recv() {
    std::unique_lock lk(state_->lock);
    state_->ready.wait(lk, [&] { return !state_->items.empty() || state_->senders == 0; });
    return take_locked();
  }

  Outcome try_recv() {
    std::lock_guard lk(state_->lock);
    return take_locked();
  }

  // Refuses further sends; queued values are dropped.
  void close() {
    if (!state_) return;
    std::lock_guard lk(state_->lock);
    state_->receiver_alive = false;
    state_->items.clear();
  }

 private:
  Outcome take_locked() {
    if (!state_->items.empty()) {
      T v = std::move(state_->items.front());
      state_->items.pop_front();
      return Outcome(std::in_place_index<0>, std::move(v));
    }
    if (state_->senders == 0) return Closed{};
    return Timeout{};
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace support
