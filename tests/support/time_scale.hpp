#pragma once
// Time bounds of the tests stretch by QUILLORA_TEST_TIME_SCALE (the tsan test
// preset sets it: instrumented code runs several times slower). Unset, a
// bound is what the test says.
#include <chrono>
#include <cstdlib>

namespace testsupport {

inline double time_scale() {
  static const double scale = [] {
    const char* text = std::getenv("QUILLORA_TEST_TIME_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && value >= 1.0 && value <= 100.0 ? value : 1.0;
  }();
  return scale;
}

template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::duration<double, std::milli>(bound) * time_scale());
}

}  // namespace testsupport
