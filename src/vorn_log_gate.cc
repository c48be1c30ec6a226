/*
 * Decides from environment variables whether log text is wanted, reading them anew on each call.
 */
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vorn_log.h"

namespace vorn {

namespace {

constexpr int32_t kDefaultLogLevel = 2;

int32_t ReadLogLevel() {
  const char* value = std::getenv("VORN_LOG_LEVEL");
  int32_t level = kDefaultLogLevel;
  // Text without a leading number falls back to the default: "abc" gives 2, while "3x" gives 3.
  if (value != nullptr && std::sscanf(value, "%d", &level) != 1) {
    level = kDefaultLogLevel;
  }
  return level;
}

}  // namespace

bool IsLogLevelAtLeast(int32_t n) { return ReadLogLevel() >= n; }

bool LogTagTextEnabled(std::string_view tag) {
  const char* value = std::getenv("VORN_LOG_TAGS");
  if (value == nullptr) {
    return false;
  }
  const std::string_view tags(value);
  // A plain substring search, so "MMAP2" in the variable also enables the tag "MMAP".
  return tags.find("all") != std::string_view::npos || tags.find(tag) != std::string_view::npos;
}

}  // namespace vorn
