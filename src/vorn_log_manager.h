#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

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

}  // namespace vorn
