/*
 * Routes log messages to a handler supplied by the caller, by registering a spdlog logger whose
 * sink owns that handler. Statement levels bind their logger at first emission, so a handler
 * registered later does not reach levels that are already bound.
 */
#include "vorn/vorn_log_handler.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>

namespace vorn {

namespace {

constexpr const char* kHandlerPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] %v";

// Adapts the logging back end to the caller's LogHandler.
template <typename Mutex>
class callback_sink_oo : public spdlog::sinks::base_sink<Mutex> {
 public:
  explicit callback_sink_oo(std::unique_ptr<LogHandler>&& handler) : handler_(std::move(handler)) {}

 protected:
  // The base sink holds its mutex during this call, so a handler that logs through the same logger
  // would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!handler_) {
      return;
    }
    fmt::basic_memory_buffer<char, 250> formatted;
    this->formatter_->format(msg, formatted);
    // The text lives in a local buffer, so the view is valid only during the call.
    handler_->Log(std::string_view(formatted.data(), formatted.size()),
                  static_cast<int32_t>(msg.level));
  }

  void flush_() override {
    if (handler_) {
      handler_->Flush();
    }
  }

 private:
  std::unique_ptr<LogHandler> handler_;
};

}  // namespace

LogHandler::~LogHandler() = default;

Status RegisterLogHandler(std::unique_ptr<LogHandler>&& handler) {
  try {
    // Registering a name that is still taken throws, so the old logger is dropped first.
    if (spdlog::get("VORN_LOGGER")) {
      spdlog::drop("VORN_LOGGER");
    }
    auto sink = std::make_shared<callback_sink_oo<std::mutex>>(std::move(handler));
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        kHandlerPattern, spdlog::pattern_time_type::local, "\r\n"));
    auto logger = std::make_shared<spdlog::logger>("VORN_LOGGER", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::register_logger(logger);
    return OK;
  } catch (...) {
    return INVALID_ARGUMENT;
  }
}

}  // namespace vorn
