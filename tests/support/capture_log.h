#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/vorn_log_handler.h"

namespace vorn::testing {

struct CapturedLine {
  std::string text;
  int32_t level;
};

// The lines a CapturingLogHandler received; outlives the handler, which the
// library owns once registered.
class LogCapture {
 public:
  void Add(std::string_view text, int32_t level);
  std::vector<CapturedLine> Lines() const;
  // Texts without the timestamp/level prefix and the trailing "\r\n".
  std::vector<std::string> Messages() const;
  bool Contains(std::string_view fragment) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

class CapturingLogHandler : public LogHandler {
 public:
  explicit CapturingLogHandler(std::shared_ptr<LogCapture> capture)
      : capture_(std::move(capture)) {}
  void Log(std::string_view text, int32_t level) override { capture_->Add(text, level); }
  void Flush() override {}

 private:
  std::shared_ptr<LogCapture> capture_;
};

// Registers a capturing handler; call before the library logs anything.
std::shared_ptr<LogCapture> CaptureLog();

}  // namespace vorn::testing
