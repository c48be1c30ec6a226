// An application outside the tree: it sees only the installed headers.
#include <vorn/vorn.h>

#include <iostream>
#include <memory>
#include <sstream>

namespace {

class Handler : public vorn::LogHandler {
 public:
  void Log(std::string_view text, int32_t) override { std::cout << text; }
  void Flush() override {}
};

}  // namespace

int main() {
  if (vorn::RegisterLogHandler(std::make_unique<Handler>()) != vorn::OK) {
    return 1;
  }
  std::ostringstream os;
  os << vorn::OUT_OF_RANGE;
  return os.str() == "OUT_OF_RANGE" ? 0 : 1;
}
