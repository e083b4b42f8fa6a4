// Logger: the process-wide sink for the system's progress and failure lines.
//
// One instance lives for the whole process (Instance()); every line is
// "[YYYY-mm-dd HH:MM:SS][LEVEL] message". Lines go to a log file when file mode
// is on, else INFO and WARNING to standard output and everything else to
// standard error. All methods are thread-safe: output and reconfiguration take
// the logger's mutex, and a line is formatted before the lock is taken.
#ifndef ZORVEX_BASE_LOGGER_H_
#define ZORVEX_BASE_LOGGER_H_

#include <fstream>
#include <mutex>
#include <optional>
#include <string>

namespace zorvex {

class Logger {
 public:
  enum Level : int { kInfo = 0, kWarning = 1, kError = 2, kCritical = 3 };

  // A fresh logger at level ERROR writing to the console. Code uses Instance();
  // separate objects exist for tests.
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process-wide instance, created on first use and never destroyed.
  static Logger& Instance();

  // The logger the index core writes through: the one last passed to
  // SetCurrentLogger, or Instance() when none was. The logger must outlive its
  // use as the current logger.
  static Logger& CurrentLogger();
  static void SetCurrentLogger(Logger* logger);

  // Sets the level ("info", "warning", "error", "critical"; anything else throws
  // std::invalid_argument and changes nothing) and the destination. With
  // to_file, appends to file_path or "zorvex_client.log"; when the file cannot
  // be opened a note goes to standard error and the console stays in use.
  void Configure(const std::string& level, bool to_file,
                 const std::optional<std::string>& file_path = std::nullopt);

  void Log(int level, const std::string& message);
  void Info(const std::string& message) { Log(kInfo, message); }
  void Warning(const std::string& message) { Log(kWarning, message); }
  void Error(const std::string& message) { Log(kError, message); }
  void Critical(const std::string& message) { Log(kCritical, message); }
  // There is no debug level: the message is dropped.
  void Debug(const std::string&) {}

  int level() const;
  bool to_file() const;

  // The name a level shows in a line: "INFO" ... "CRITICAL", else "UNKNOWN".
  static const char* LevelName(int level);

 private:
  mutable std::mutex mutex_;
  int level_ = kError;
  bool to_file_ = false;
  std::ofstream file_;
};

}  // namespace zorvex

#endif  // ZORVEX_BASE_LOGGER_H_
