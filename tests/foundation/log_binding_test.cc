/*
 * Checks where log lines end up and when that is settled: a level picks its destination at its
 * first use and keeps it. The destinations covered are standard output, a registered handler and
 * the file named by VORN_LOG_FILE. Each test prepares the environment or handler, logs, and reads
 * back what arrived. Levels already bound would carry over from one test to the next, so each test
 * needs a fresh process.
 */
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "capture_log.h"
#include "vorn_log.h"

namespace vorn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

TEST(LogBindingTest, LevelsBoundBeforeRegistrationKeepTheirLogger) {
  setenv("VORN_LOG_LEVEL", "3", 1);
  unsetenv("VORN_LOG_FILE");
  CaptureStdout();
  // Binds the error level to the console. The handler registered next therefore gets the info
  // line, whose level is first used after it, but not the second error.
  VORN_LOG(kError) << "first error";
  auto capture = testing::CaptureLog();
  VORN_LOG(kError) << "second error";
  VORN_LOG(kInfo) << "an info";
  const std::string console = GetCapturedStdout();
  EXPECT_NE(console.find("[error] first error\n"), std::string::npos) << console;
  EXPECT_NE(console.find("[error] second error\n"), std::string::npos) << console;
  EXPECT_NE(console.find("[tid "), std::string::npos) << console;
  EXPECT_EQ(capture->Messages(), std::vector<std::string>{"an info"});
}

TEST(LogBindingTest, ConsoleDropsDebugAndLevelZeroLines) {
  // Level 4 opens the gates for all three statements, so a missing line was dropped by the console
  // output and not by a gate.
  setenv("VORN_LOG_LEVEL", "4", 1);
  CaptureStdout();
  VORN_LOG(kAlways) << "zero";
  VORN_LOG(kDebug) << "debug";
  VORN_LOG(kWarn) << "warn";
  const std::string console = GetCapturedStdout();
  EXPECT_EQ(console.find("zero"), std::string::npos) << console;
  EXPECT_EQ(console.find("debug"), std::string::npos) << console;
  EXPECT_NE(console.find("[warning] warn"), std::string::npos) << console;
}

TEST(LogBindingTest, EmptyHandlerSilencesLaterLevels) {
  // A null handler is accepted and counts as a destination, so levels bound from now on do not
  // fall back to the console.
  EXPECT_EQ(RegisterLogHandler(nullptr), OK);
  CaptureStdout();
  VORN_LOG(kError) << "nowhere";
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(LogBindingTest, LogFileAppendsLines) {
  // The process id keeps test processes running at the same time from sharing a file.
  const auto path =
      std::filesystem::temp_directory_path() / ("vorn_log_" + std::to_string(::getpid()) + ".txt");
  { std::ofstream(path) << "kept\n"; }
  // The file already holds a line, which would vanish if the logger truncated it on opening.
  setenv("VORN_LOG_FILE", path.c_str(), 1);
  VORN_LOG(kError) << "into the file";
  VORN_LOG(kWarn) << "also";
  // The logger may still hold lines in its buffer, so it is flushed before the file is read.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  // Searching backwards from position 0 can match only there, which makes this a starts-with
  // check.
  EXPECT_EQ(text.str().rfind("kept\n", 0), 0u);
  EXPECT_NE(text.str().find("[error] into the file\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("[warning] also\n"), std::string::npos) << text.str();
}

TEST(LogBindingTest, UnwritableLogFileFallsBackToTheConsole) {
  // Directories cannot be created under /proc, so opening the file fails whatever rights the test
  // runs with.
  setenv("VORN_LOG_FILE", "/proc/vorn-no-such-dir/log.txt", 1);
  CaptureStderr();
  CaptureStdout();
  VORN_LOG(kError) << "still shown";
  VORN_LOG(kWarn) << "also shown";
  const std::string console = GetCapturedStdout();
  const std::string errors = GetCapturedStderr();
  EXPECT_NE(console.find("still shown"), std::string::npos);
  EXPECT_NE(console.find("also shown"), std::string::npos);
  // Each level that binds tries the file again and reports its own failure.
  size_t reports = 0;
  for (size_t at = errors.find("LogManager Init Error: "); at != std::string::npos;
       at = errors.find("LogManager Init Error: ", at + 1)) {
    ++reports;
  }
  // Two levels were bound, error and warning, so two failures are reported.
  EXPECT_EQ(reports, 2u) << errors;
}

}  // namespace
}  // namespace vorn
