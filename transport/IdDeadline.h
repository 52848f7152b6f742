// Moments on the steady clock: every deadline of a connection (the whole
// exchange's, the set-up's) is kept on it, so a deadline handed from the
// connection to its intercept means the same moment on both sides.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

inline int64_t IdSteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Milliseconds from now to ADeadlineNs, rounded up so that a wait of this
// length surely reaches it; 0 once it has passed.
inline int32_t IdMsUntil(int64_t ADeadlineNs) {
  const int64_t leftNs = ADeadlineNs - IdSteadyNowNs();
  if (leftNs <= 0)
    return 0;
  return static_cast<int32_t>(std::min<int64_t>((leftNs + 999'999) / 1'000'000, INT32_MAX));
}
