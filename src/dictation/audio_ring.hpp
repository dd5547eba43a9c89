#pragma once
// A fixed-size single-producer/single-consumer ring of items, lock-free and
// allocation-free after construction: the audio I/O thread pushes device
// blocks, the microphone thread pops them. A block that does not fit whole
// is dropped and counted, never blocks the producer.
//
//   SpscRing<unsigned char> ring(1 << 20);
//   // producer:  if (!ring.push(block)) { /* counted in ring.overflows() */ }
//   // consumer:  size_t n = ring.pop(buffer);
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

namespace dictation {

template <class T>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Room for at least `capacity` items (rounded up to a power of two).
  explicit SpscRing(size_t capacity)
      : capacity_(std::bit_ceil(std::max<size_t>(capacity, 1))), items_(new T[capacity_]) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  size_t capacity() const { return capacity_; }

  // Producer: all of `block` or nothing. False (and one overflow counted,
  // with its items) when the consumer has fallen that far behind.
  bool push(std::span<const T> block) {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_acquire);
    if (capacity_ - (head - tail) < block.size()) {
      overflows_.fetch_add(1, std::memory_order_relaxed);
      dropped_.fetch_add(block.size(), std::memory_order_relaxed);
      return false;
    }
    copy_in(head, block);
    head_.store(head + block.size(), std::memory_order_release);
    return true;
  }

  // Consumer: up to out.size() items, oldest first; how many.
  size_t pop(std::span<T> out) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t head = head_.load(std::memory_order_acquire);
    const size_t n = std::min(out.size(), head - tail);
    copy_out(tail, out.first(n));
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }

  // Consumer: items waiting.
  size_t available() const {
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
  }

  // Blocks refused for want of room, and their items, so far (any thread).
  uint64_t overflows() const { return overflows_.load(std::memory_order_relaxed); }
  uint64_t dropped_items() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void copy_in(size_t at, std::span<const T> src) {
    if (src.empty()) return;
    const size_t start = at & (capacity_ - 1);
    const size_t first = std::min(src.size(), capacity_ - start);
    std::memcpy(items_.get() + start, src.data(), first * sizeof(T));
    std::memcpy(items_.get(), src.data() + first, (src.size() - first) * sizeof(T));
  }
  void copy_out(size_t at, std::span<T> dst) const {
    if (dst.empty()) return;
    const size_t start = at & (capacity_ - 1);
    const size_t first = std::min(dst.size(), capacity_ - start);
    std::memcpy(dst.data(), items_.get() + start, first * sizeof(T));
    std::memcpy(dst.data() + first, items_.get(), (dst.size() - first) * sizeof(T));
  }

  const size_t capacity_;
  const std::unique_ptr<T[]> items_;
  // Free-running counts of items written and read; they differ by at most
  // the capacity, and wrap together.
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<uint64_t> overflows_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace dictation
