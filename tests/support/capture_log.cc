/*
 * Collects log lines under a mutex, so that logging threads and the test can use one capture at
 * the same time. The handler and the caller of CaptureLog share ownership of it.
 */
#include "capture_log.h"

namespace vorn::testing {

void LogCapture::Add(std::string_view text, int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({std::string(text), level});
}

std::vector<CapturedLine> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> messages;
  // Works on the copy from Lines, which takes the lock itself; the mutex isn't recursive.
  for (const CapturedLine& line : Lines()) {
    std::string text = line.text;
    // "[date time] [level] message\r\n"
    const size_t level_end = text.find("] ", text.find("] ") + 2);
    // The message starts after the second "] "; a text without two of them is kept whole.
    text = level_end == std::string::npos ? text : text.substr(level_end + 2);
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
      text.resize(text.size() - 2);
    }
    messages.push_back(text);
  }
  return messages;
}

bool LogCapture::Contains(std::string_view fragment) const {
  for (const CapturedLine& line : Lines()) {
    if (line.text.find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

std::shared_ptr<LogCapture> CaptureLog() {
  auto capture = std::make_shared<LogCapture>();
  RegisterLogHandler(std::make_unique<CapturingLogHandler>(capture));
  return capture;
}

}  // namespace vorn::testing
