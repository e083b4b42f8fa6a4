// Stopwatch: wall-clock laps in seconds, for the step profiles benchmarks read.
// A plain value; each thread keeps its own.
#ifndef ZORVEX_BASE_STOPWATCH_H_
#define ZORVEX_BASE_STOPWATCH_H_

#include <chrono>

namespace zorvex::internal {

class Stopwatch {
 public:
  // Seconds since the previous lap, or since construction.
  double Lap() {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - last_).count();
    last_ = now;
    return seconds;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace zorvex::internal

#endif  // ZORVEX_BASE_STOPWATCH_H_
