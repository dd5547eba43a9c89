// The ring between the audio I/O thread and the microphone thread, with a
// real producer thread against the consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "dictation/audio_ring.hpp"

using dictation::SpscRing;

TEST(DictationAudioRing, AProducerThreadAndAConsumerSeeEveryItemInOrder) {
  // A small ring and blocks of varying size, so the indices wrap often and
  // blocks straddle the end.
  SpscRing<uint32_t> ring(64);
  constexpr uint32_t kItems = 400000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    uint32_t next = 0;
    std::vector<uint32_t> block;
    for (uint32_t size = 1; next < kItems; size = size % 23 + 1) {
      block.clear();
      for (uint32_t i = 0; i < size && next + i < kItems; ++i) block.push_back(next + i);
      // Refused blocks are offered again until they fit.
      while (!ring.push(block)) std::this_thread::yield();
      next += static_cast<uint32_t>(block.size());
    }
    done = true;
  });
  std::vector<uint32_t> out(17);
  uint32_t expected = 0;
  bool in_order = true;
  while (expected < kItems) {
    const size_t n = ring.pop(out);
    for (size_t i = 0; i < n; ++i) in_order = in_order && out[i] == expected++;
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(expected, kItems);
  EXPECT_EQ(ring.available(), 0u);
}

TEST(DictationAudioRing, ABlockThatDoesNotFitIsDroppedWholeAndCounted) {
  SpscRing<float> ring(8);
  EXPECT_EQ(ring.capacity(), 8u);
  const std::vector<float> five{1, 2, 3, 4, 5};
  EXPECT_TRUE(ring.push(five));
  EXPECT_FALSE(ring.push(five));  // 3 free
  EXPECT_TRUE(ring.push(std::vector<float>{6, 7, 8}));
  EXPECT_FALSE(ring.push(std::vector<float>{9}));
  EXPECT_EQ(ring.overflows(), 2u);
  EXPECT_EQ(ring.dropped_items(), 6u);
  std::vector<float> out(10);
  ASSERT_EQ(ring.pop(out), 8u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 8), (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Room again after the consumer caught up; nothing of the dropped blocks.
  EXPECT_TRUE(ring.push(five));
  EXPECT_EQ(ring.pop(out), 5u);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(ring.overflows(), 2u);
}

TEST(DictationAudioRing, AConsumerThatFallsBehindCostsTheProducerNothingButCountedBlocks) {
  SpscRing<unsigned char> ring(1024);
  std::thread producer([&] {
    std::vector<unsigned char> block(100, 7);
    for (int i = 0; i < 1000; ++i) ring.push(block);  // never waits
  });
  producer.join();
  EXPECT_EQ(ring.available(), 1000u);  // ten blocks fitted
  EXPECT_EQ(ring.overflows(), 990u);
  EXPECT_EQ(ring.dropped_items(), 99000u);
}
