#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "vorn/vorn_export.h"
#include "vorn/vorn_status.h"

namespace vorn {

// Implemented by the caller to receive the library's log lines.
class VORN_API LogHandler {
 public:
  virtual ~LogHandler();
  // `text` is one formatted line ending with "\r\n", valid only during the
  // call; `level` is the logging back end's level number (1 debug, 2 info,
  // 3 warning, 4 error).
  virtual void Log(std::string_view text, int32_t level) = 0;
  virtual void Flush() = 0;
};

// Routes the log levels that emit for the first time after this call to
// `handler`. Levels that have already logged keep their former logger.
VORN_API Status RegisterLogHandler(std::unique_ptr<LogHandler>&& handler);

}  // namespace vorn
