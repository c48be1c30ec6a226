// An application outside the tree: it sees only the installed headers.
#include <vorn/vorn.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Line {
  std::string text;
  int32_t level;
};

class Handler : public vorn::LogHandler {
 public:
  explicit Handler(std::shared_ptr<std::vector<Line>> received) : received_(std::move(received)) {}
  void Log(std::string_view text, int32_t level) override {
    std::cout << text;
    received_->push_back(Line{std::string(text), level});
  }
  void Flush() override {}

 private:
  std::shared_ptr<std::vector<Line>> received_;
};

// The handler's level number of error lines.
constexpr int32_t kErrorLevel = 4;

bool Fail(const std::string& why) {
  std::cerr << "consumer: " << why << "\n";
  return false;
}

bool StatusPrintsByName() {
  std::ostringstream os;
  os << vorn::OUT_OF_RANGE;
  return os.str() == "OUT_OF_RANGE" || Fail("status printed as '" + os.str() + "'");
}

// A failed check inside the library reaches the application's handler as
// one error line naming the failed condition.
bool FailedCheckReachesTheHandler(const std::vector<Line>& received) {
  const int64_t count = vorn::GetDeviceNum("no-such-backend");
  if (count != -1) {
    return Fail("GetDeviceNum of an unknown backend gave " + std::to_string(count));
  }
  const std::string check = "'binary::BackendFactory::IsValidBackend(name)' FAILED!";
  for (const Line& line : received) {
    if (line.text.find(check) != std::string::npos) {
      return line.level == kErrorLevel || Fail("check line at level " + std::to_string(line.level));
    }
  }
  return Fail("the handler received no line with " + check);
}

}  // namespace

int main() {
  auto received = std::make_shared<std::vector<Line>>();
  if (vorn::RegisterLogHandler(std::make_unique<Handler>(received)) != vorn::OK) {
    Fail("RegisterLogHandler refused the handler");
    return 1;
  }
  const bool ok = StatusPrintsByName() && FailedCheckReachesTheHandler(*received);
  return ok ? 0 : 1;
}
