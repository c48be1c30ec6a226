// An application outside the tree: it sees only the installed headers.
#include <vorn/vorn.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

namespace {

class Handler : public vorn::LogHandler {
 public:
  explicit Handler(std::shared_ptr<std::string> received) : received_(std::move(received)) {}
  void Log(std::string_view text, int32_t) override {
    std::cout << text;
    received_->append(text);
  }
  void Flush() override {}

 private:
  std::shared_ptr<std::string> received_;
};

}  // namespace

int main() {
  auto received = std::make_shared<std::string>();
  if (vorn::RegisterLogHandler(std::make_unique<Handler>(received)) != vorn::OK) {
    return 1;
  }
  std::ostringstream os;
  os << vorn::OUT_OF_RANGE;
  if (os.str() != "OUT_OF_RANGE") {
    return 1;
  }
  // A failed check inside the library reaches the application's handler.
  if (vorn::GetDeviceNum("no-such-backend") != -1) {
    return 1;
  }
  return received->find("FAILED!") != std::string::npos ? 0 : 1;
}
