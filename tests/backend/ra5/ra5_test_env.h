#pragma once

// Shared setup of the first family's tests: the driver search pointed at one
// simulator build, every log line captured, and helpers to compare log lines
// without their source locations.
//
// The library keeps its driver loader, its platform choice and its log gates
// once per process, and every test case runs in a process of its own (see
// vorn_add_gtest), so each case sets its environment first.

#include <memory>
#include <string>
#include <vector>

#include "capture_log.h"
#include "scratch_dir.h"
#include "sim_fixture.h"

namespace vorn::testing {

// Runs the test inside a scratch directory, so that "." holds nothing the
// driver search could find, and goes back on destruction.
class ScopedWorkDir {
 public:
  explicit ScopedWorkDir(const std::string& dir);
  ~ScopedWorkDir();
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

 private:
  std::string previous_;
};

// Clears every variable the driver search reads, then points
// VORN_RUNTIME_PATH at `dir` (unless empty) and chooses the platform.
void UseOnlyDriverDir(const std::string& dir, bool simulator_platform = true);

// `message` without a leading "<file>:<line>:<function>: " location.
std::string WithoutLocation(const std::string& message);
// The captured messages without their locations.
std::vector<std::string> PlainMessages(const LogCapture& capture);
// The captured messages that carry no tag ("[Tag] ..."): what the family
// logs beside its traces.
std::vector<std::string> UntaggedMessages(const LogCapture& capture);
// How often `message` was captured, compared without locations.
size_t CountMessage(const LogCapture& capture, const std::string& message);

// The check line of a failed driver call.
std::string DriverCheck(const std::string& call, int code);

}  // namespace vorn::testing
