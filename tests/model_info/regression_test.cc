// Every input kept under regressions/ (findings of the fuzz target in
// model_info_fuzz.cc, each named after what it once broke) goes through both
// entry points: the description is the empty string or one JSON object of
// the five members, and a quantisation value that is not finite may throw
// overflow_error. The sanitizer build is where a finding would show again.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "model_info_testing.h"
#include "vorn_model_info.h"

namespace vorn::binary {
namespace {

std::vector<std::string> RegressionFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(VORN_MODEL_INFO_REGRESSIONS)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

void ExpectDescriptionOrNothing(const std::string& text, const std::string& what) {
  if (text.empty()) return;
  const picojson::value described = testing::ParseDescription(text);
  EXPECT_EQ(described.get<picojson::object>().size(), 5u) << what;
}

std::string Describe(const uint8_t* data, size_t size) {
  try {
    return LoadModelInfoFromMem(data, size);
  } catch (const std::overflow_error&) {
    return std::string();
  }
}

TEST(ModelInfoRegressionTest, EveryKeptInputIsHandled) {
  const std::vector<std::string> files = RegressionFiles();
  ASSERT_FALSE(files.empty()) << VORN_MODEL_INFO_REGRESSIONS;
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    const uint8_t dummy = 0;
    const std::string text = Describe(bytes.empty() ? &dummy : bytes.data(), bytes.size());
    ExpectDescriptionOrNothing(text, path);
    // The same bytes one past an 8-byte boundary.
    std::vector<uint64_t> storage(bytes.size() / 8 + 2);
    uint8_t* shifted = reinterpret_cast<uint8_t*>(storage.data()) + 1;
    if (!bytes.empty()) std::memcpy(shifted, bytes.data(), bytes.size());
    EXPECT_EQ(Describe(shifted, bytes.size()).empty(), text.empty());
    if (!bytes.empty()) {
      try {
        ExpectDescriptionOrNothing(LoadModelInfoFromFile(path), path);
      } catch (const std::overflow_error&) {
      }
    }
  }
}

}  // namespace
}  // namespace vorn::binary
