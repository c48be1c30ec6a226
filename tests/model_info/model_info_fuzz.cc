// libFuzzer target of the model description: any bytes, on an 8-byte
// boundary or one past it, give the empty string or one JSON object of the
// five members. A quantisation value that is not finite may throw
// std::overflow_error; anything else (a crash, a sanitizer report, another
// exception, text that is no such object) is a finding.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vorn_json.h"
#include "vorn_model_info.h"

namespace {

constexpr const char* kDescriptionKeys[] = {"info", "input", "output", "quant_info", "mem_usage"};

bool IsDescription(const std::string& text) {
  picojson::value parsed;
  if (!picojson::parse(parsed, text).empty() || !parsed.is<picojson::object>()) {
    return false;
  }
  const picojson::object& members = parsed.get<picojson::object>();
  if (members.size() != std::size(kDescriptionKeys)) {
    return false;
  }
  for (const char* key : kDescriptionKeys) {
    if (members.count(key) == 0) {
      return false;
    }
  }
  return true;
}

void Describe(const uint8_t* data, size_t size) {
  std::string text;
  try {
    text = vorn::binary::LoadModelInfoFromMem(data, size);
  } catch (const std::overflow_error&) {
    return;
  }
  if (!text.empty() && !IsDescription(text)) {
    std::abort();
  }
}

}  // namespace

// Error lines for every refused input would drown the fuzzer's own output.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  setenv("VORN_LOG_LEVEL", "0", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The storage is 8-byte aligned; an empty input still passes a pointer.
  std::vector<uint64_t> storage(size / sizeof(uint64_t) + 2);
  auto* aligned = reinterpret_cast<uint8_t*>(storage.data());
  if (size > 0) {
    std::memcpy(aligned, data, size);
  }
  Describe(aligned, size);
  if (size > 0) {
    std::memmove(aligned + 1, aligned, size);
  }
  Describe(aligned + 1, size);
  return 0;
}
