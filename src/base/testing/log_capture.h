// LogCapture (tests only): a Logger at level INFO writing to a private file,
// installed as the current logger for the capture's lifetime, so a test can
// check which lines the code under test wrote. One capture at a time per
// process; it restores the default current logger when destroyed.
#ifndef ZORVEX_BASE_TESTING_LOG_CAPTURE_H_
#define ZORVEX_BASE_TESTING_LOG_CAPTURE_H_

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "base/logger.h"

namespace zorvex {

class LogCapture {
 public:
  LogCapture() : path_(NextPath()) {
    std::remove(path_.c_str());
    logger_.Configure("info", true, path_);
    Logger::SetCurrentLogger(&logger_);
  }
  ~LogCapture() {
    Logger::SetCurrentLogger(nullptr);
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  Logger& logger() { return logger_; }

  // Everything logged since construction or the last Clear(), one
  // "[time][LEVEL] message" line per call.
  std::string Text() const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().substr(cleared_);
  }
  // Whether a line "[LEVEL] message" was logged (level as in Logger::LevelName).
  bool Has(const std::string& level, const std::string& message) const {
    return Text().find("][" + level + "] " + message + "\n") != std::string::npos;
  }
  // How many lines "[LEVEL] message" were logged.
  int Count(const std::string& level, const std::string& message) const {
    const std::string text = Text();
    const std::string needle = "][" + level + "] " + message + "\n";
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }
  // Forgets what was logged so far.
  void Clear() { cleared_ += Text().size(); }

 private:
  static std::string NextPath() {
    static std::atomic<int> counter{0};
    return "/tmp/zorvex_log_capture_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter++) + ".log";
  }
  Logger logger_;
  std::string path_;
  size_t cleared_ = 0;
};

}  // namespace zorvex

#endif  // ZORVEX_BASE_TESTING_LOG_CAPTURE_H_
