// Registers a log handler through the public API and prints what it receives.
#include <vorn/vorn.h>

#include <iostream>
#include <memory>

namespace {

class PrintingHandler : public vorn::LogHandler {
 public:
  void Log(std::string_view text, int32_t level) override {
    std::cout << "handler got level " << level << ": " << text;
  }
  void Flush() override { std::cout.flush(); }
};

}  // namespace

int main() {
  if (vorn::RegisterLogHandler(std::make_unique<PrintingHandler>()) != vorn::OK) {
    std::cerr << "could not register the log handler\n";
    return 1;
  }
  std::cout << "registered a log handler; status codes print as " << vorn::INVALID_ARGUMENT << "\n";
  return 0;
}
