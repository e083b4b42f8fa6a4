/*
 * Exercises Logger objects built directly, leaving the process-wide instance alone except in the
 * current-logger check. Covers console routing by level, line format, level words, file appending,
 * and the console fallback when the file cannot be opened.
 */
#include "base/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace zorvex {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Logger, ConsoleSplitsByLevelAndFormatsLines) {
  Logger logger;
  logger.Configure("warning", false);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger.Info("dropped");
  logger.Warning("to stdout");
  logger.Error("to stderr");
  logger.Critical("also stderr");
  // Level 7 passes the warning threshold, goes to standard error because it is neither INFO nor
  // WARNING, and prints as UNKNOWN.
  logger.Log(7, "odd level");
  logger.Debug("never");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  const std::regex warning_line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[WARNING\] to stdout\n)");
  EXPECT_TRUE(std::regex_match(out, warning_line)) << out;
  const std::regex error_lines(
      R"(\[[^\]]+\]\[ERROR\] to stderr\n\[[^\]]+\]\[CRITICAL\] also stderr\n\[[^\]]+\]\[UNKNOWN\] odd level\n)");
  EXPECT_TRUE(std::regex_match(err, error_lines)) << err;
}

TEST(Logger, DefaultsToErrorAndRejectsUnknownWords) {
  Logger logger;
  EXPECT_EQ(logger.level(), Logger::kError);
  // Setting info first lets the final check show that every refused word below left the level
  // untouched.
  logger.Configure("info", false);
  for (const char* word : {"debug", "INFO", "Warning", ""}) {
    try {
      logger.Configure(word, false);
      ADD_FAILURE() << "accepted " << word;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Invalid log level: ") + word);
    }
  }
  EXPECT_EQ(logger.level(), Logger::kInfo);
}

TEST(Logger, FileModeAppendsAndFallsBackToConsole) {
  const std::string path = testing::TempDir() + "zorvex_logger_test.log";
  std::remove(path.c_str());
  {
    Logger logger;
    logger.Configure("info", true, path);
    logger.Info("first");
    // Configure closes the file and reopens it in append mode, so the INFO line written before
    // survives the second open.
    logger.Configure("info", true, path);  // reopening appends
    logger.Error("second");
  }
  // Log flushes after each line, and the end of the scope closes the file before it is read back.
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("][INFO] first\n"), std::string::npos) << text;
  EXPECT_NE(text.find("][ERROR] second\n"), std::string::npos) << text;
  std::remove(path.c_str());

  Logger logger;
  testing::internal::CaptureStderr();
  // The directory does not exist, so the open fails. Configure then reports on standard error and
  // turns file mode off, and later INFO lines go to standard output.
  logger.Configure("info", true, "/nonexistent-dir/x.log");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[Logger] Failed to open log file: /nonexistent-dir/x.log\n");
  EXPECT_FALSE(logger.to_file());
  testing::internal::CaptureStdout();
  logger.Info("still on the console");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("still on the console"), std::string::npos);
}

TEST(Logger, CurrentLoggerFallsBackToInstance) {
  EXPECT_EQ(&Logger::CurrentLogger(), &Logger::Instance());
  Logger other;
  Logger::SetCurrentLogger(&other);
  EXPECT_EQ(&Logger::CurrentLogger(), &other);
  // Passing null restores the fallback to Instance(), so `other` is no longer current when it is
  // destroyed at the end of the test.
  Logger::SetCurrentLogger(nullptr);
  EXPECT_EQ(&Logger::CurrentLogger(), &Logger::Instance());
}

}  // namespace
}  // namespace zorvex
