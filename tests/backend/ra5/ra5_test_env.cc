/*
 * Prepares the process for a driver test and normalises captured log lines for comparison.
 * UseOnlyDriverDir and ScopedWorkDir change process-wide state, the environment and the working
 * directory, so they have to run before the code that reads it. The message helpers build on each
 * other: PlainMessages strips locations, and UntaggedMessages and CountMessage work on its result.
 */
#include "ra5_test_env.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorn::testing {

// The old directory is stored by the initialiser, before the body changes it.
ScopedWorkDir::ScopedWorkDir(const std::string& dir)
    : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

ScopedWorkDir::~ScopedWorkDir() { std::filesystem::current_path(previous_); }

void UseOnlyDriverDir(const std::string& dir, bool simulator_platform) {
  unsetenv("PELTO_SDK_PATH");
  unsetenv("PATH");
  unsetenv("VORN_RUNTIME_PATH");
  // An empty `dir` leaves the search without any path, since the variables were cleared above.
  if (!dir.empty()) {
    setenv("VORN_RUNTIME_PATH", dir.c_str(), 1);
  }
  if (simulator_platform) {
    setenv("ZRTL_PLATFORM", "ISIM", 1);
  } else {
    unsetenv("ZRTL_PLATFORM");
  }
}

std::string WithoutLocation(const std::string& message) {
  // "<file>:<line>:<function>: ", none of the three holding a blank.
  const size_t file_end = message.find(':');
  if (file_end == 0 || file_end == std::string::npos) {
    return message;
  }
  size_t line_end = file_end + 1;
  while (line_end < message.size() && std::isdigit(static_cast<unsigned char>(message[line_end]))) {
    ++line_end;
  }
  // At least one digit and a second colon are required. "Unknow timeout!, type :7777" ends right
  // after its digits and is returned whole.
  if (line_end == file_end + 1 || line_end >= message.size() || message[line_end] != ':') {
    return message;
  }
  const size_t function_end = message.find(": ", line_end + 1);
  // "a.cc:12:Run: text" is cut at the blank after "Run:", giving "text"; an earlier blank means
  // ordinary text that merely contains colons.
  if (function_end == std::string::npos || message.find(' ') < function_end) {
    return message;
  }
  return message.substr(function_end + 2);
}

std::vector<std::string> PlainMessages(const LogCapture& capture) {
  std::vector<std::string> messages = capture.Messages();
  for (std::string& message : messages) {
    message = WithoutLocation(message);
  }
  return messages;
}

std::vector<std::string> UntaggedMessages(const LogCapture& capture) {
  std::vector<std::string> messages;
  for (const std::string& message : PlainMessages(capture)) {
    if (message.empty() || message.front() != '[') {
      messages.push_back(message);
    }
  }
  return messages;
}

size_t CountMessage(const LogCapture& capture, const std::string& message) {
  const std::vector<std::string> messages = PlainMessages(capture);
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

std::string DriverCheck(const std::string& call, int code) {
  return "'" + call + "' failed with driver error code: " + std::to_string(code) + " (expected: 0)";
}

}  // namespace vorn::testing
