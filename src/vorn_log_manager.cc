#include "vorn_log_manager.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "vorn_log.h"

namespace vorn {

namespace {

constexpr const char* kConsolePattern = "[%Y-%m-%d %H:%M:%S.%e] [tid %t] [%l] %v";

// Read once: the first binding that finds no registered logger decides it.
const std::optional<std::string>& LogFilePath() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    const char* value = std::getenv("VORN_LOG_FILE");
    if (value == nullptr) {
      return std::nullopt;
    }
    return std::string(value);
  }();
  return path;
}

std::shared_ptr<spdlog::logger> MakeFileLogger(const std::string& name, const std::string& path) {
  try {
    return spdlog::basic_logger_mt(name, path, false);
  } catch (const spdlog::spdlog_ex& e) {
    std::fprintf(stderr, "LogManager Init Error: %s\n", e.what());
    return nullptr;
  }
}

spdlog::level::level_enum SpdlogLevel(LogLevel level) {
  switch (level) {
    case kError: return spdlog::level::err;
    case kWarn: return spdlog::level::warn;
    case kInfo: return spdlog::level::info;
    case kAlways:
    case kDebug: break;
  }
  return spdlog::level::debug;
}

template <LogLevel L>
const LogManager& LogManagerOf() {
  static const LogManager manager("VORN_LOGGER");
  return manager;
}

// Null for a value that is no statement level.
const LogManager* LogManagerFor(LogLevel level) {
  switch (level) {
    case kAlways: return &LogManagerOf<kAlways>();
    case kError: return &LogManagerOf<kError>();
    case kWarn: return &LogManagerOf<kWarn>();
    case kInfo: return &LogManagerOf<kInfo>();
    case kDebug: return &LogManagerOf<kDebug>();
  }
  return nullptr;
}

}  // namespace

LogManager::LogManager(const std::string& name) : logger_(spdlog::get(name)) {
  if (logger_) {
    return;
  }
  if (const auto& path = LogFilePath()) {
    logger_ = MakeFileLogger(name, *path);
  }
  if (!logger_) {
    logger_ = spdlog::default_logger();
  }
  // Linux lines end with "\n"; only the caller's handler gets "\r\n".
  logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      kConsolePattern, spdlog::pattern_time_type::local));
}

void LogManager::Log(spdlog::level::level_enum level, std::string_view text) const {
  logger_->log(level, spdlog::string_view_t(text.data(), text.size()));
}

void EmitLog(LogLevel level, std::string_view text) noexcept {
  try {
    if (const LogManager* manager = LogManagerFor(level)) {
      manager->Log(SpdlogLevel(level), text);
    }
  } catch (...) {
    // A log line must never take the caller down with it.
  }
}

void BindLogLevel(LogLevel level) noexcept {
  try {
    LogManagerFor(level);
  } catch (...) {
    // Left to bind at its first emission, as if never asked.
  }
}

}  // namespace vorn
