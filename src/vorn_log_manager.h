#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

#include "vorn_log.h"

namespace vorn {

// The logger one statement level writes to, bound at the level's first
// emission: the registered "VORN_LOGGER" if any, else a file logger on
// VORN_LOG_FILE, else the colour console logger.
class LogManager {
 public:
  explicit LogManager(const std::string& name);
  void Log(spdlog::level::level_enum level, std::string_view text) const;

 private:
  std::shared_ptr<spdlog::logger> logger_;
};

// Binds `level` now, as its first emission would. An object that logs while
// it is destroyed at exit binds the levels it uses before its own
// construction completes, so that their loggers are destroyed after it.
void BindLogLevel(LogLevel level) noexcept;

}  // namespace vorn
