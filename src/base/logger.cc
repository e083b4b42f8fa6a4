/*
 * Implements Logger as a leaked singleton plus an atomic pointer that can redirect the current
 * logger. Configure parses the level word, then sets level and destination under the mutex. Log
 * filters by level, builds the timestamped line outside the lock, and writes it to the file or the
 * console under the mutex.
 */
#include "base/logger.h"

#include <atomic>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace zorvex {
namespace {

// Loaded and stored without the logger mutex, so switching the current logger needs no lock. Null
// means Instance().
std::atomic<Logger*> g_current_logger{nullptr};

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills a caller-owned tm, so threads formatting lines at once do not share the
  // static buffer that std::localtime returns.
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

}  // namespace

Logger& Logger::Instance() {
  // Deliberately leaked so that lines written during static destruction still work.
  static Logger* instance = new Logger();
  return *instance;
}

Logger& Logger::CurrentLogger() {
  Logger* current = g_current_logger.load();
  return current != nullptr ? *current : Instance();
}

void Logger::SetCurrentLogger(Logger* logger) { g_current_logger.store(logger); }

const char* Logger::LevelName(int level) {
  switch (level) {
    case kInfo:
      return "INFO";
    case kWarning:
      return "WARNING";
    case kError:
      return "ERROR";
    case kCritical:
      return "CRITICAL";
    default:
      return "UNKNOWN";
  }
}

void Logger::Configure(const std::string& level, bool to_file,
                       const std::optional<std::string>& file_path) {
  // The word is parsed before the lock is taken, so a bad word throws with level, destination and
  // file left as they were.
  int new_level;
  if (level == "info") {
    new_level = kInfo;
  } else if (level == "warning") {
    new_level = kWarning;
  } else if (level == "error") {
    new_level = kError;
  } else if (level == "critical") {
    new_level = kCritical;
  } else {
    throw std::invalid_argument("Invalid log level: " + level);
  }
  const std::string path = file_path.value_or("zorvex_client.log");

  std::lock_guard<std::mutex> lock(mutex_);
  level_ = new_level;
  to_file_ = to_file;
  // With to_file false, an already open file stays open but unused, because Log checks to_file_
  // first.
  if (!to_file) return;
  if (file_.is_open()) file_.close();
  file_.clear();
  file_.open(path, std::ios::out | std::ios::app);
  if (!file_.is_open()) {
    std::cerr << "[Logger] Failed to open log file: " << path << std::endl;
    to_file_ = false;
  }
}

void Logger::Log(int level, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The level is checked under the lock, but the lock is released while the timestamp is built.
    // A Configure in between can therefore change where a line that already passed the check ends
    // up.
    if (level < level_) return;
  }
  const std::string line = "[" + Timestamp() + "][" + LevelName(level) + "] " + message + "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  if (to_file_ && file_.is_open()) {
    file_ << line;
    file_.flush();
  } else if (level == kInfo || level == kWarning) {
    std::cout << line << std::flush;
  } else {
    std::cerr << line << std::flush;
  }
}

int Logger::level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

bool Logger::to_file() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return to_file_;
}

}  // namespace zorvex
