// How much longer a test waits in a slower build.
#pragma once

#include <chrono>
#include <cstdlib>

namespace test_support {

// How many times slower than an optimised build this one runs its tests (a debug or
// sanitizer build): TALLOWMERE_TEST_SLOWNESS, which the build sets for every test; 1
// when it is not set.
inline double slowness() {
  static const double factor = [] {
    const char* text = std::getenv("TALLOWMERE_TEST_SLOWNESS");
    const double value = text ? std::strtod(text, nullptr) : 0.0;
    return value >= 1.0 ? value : 1.0;
  }();
  return factor;
}

// A deadline for waiting on a condition, scaled by the build's slowness.
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> wait) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::chrono::duration<double, std::milli>(wait).count() * slowness()));
}

}  // namespace test_support
