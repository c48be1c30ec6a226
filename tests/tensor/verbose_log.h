#pragma once

#include <cstdlib>
#include <memory>

#include "capture_log.h"

namespace vorn::testing {

// Opens every level and tag and captures the lines. The gates are read once
// per process, so call this before the library logs anything.
inline std::shared_ptr<LogCapture> CaptureVerboseLog() {
  setenv("VORN_LOG_LEVEL", "4", 1);
  setenv("VORN_LOG_TAGS", "all", 1);
  return CaptureLog();
}

}  // namespace vorn::testing
