/*
 * Reads settings from environment variables as text, flags or 32-bit integers, with a default for
 * those that are unset. Integers go through GetEnv and a parser that never throws, so text without
 * a usable number also gives the default.
 */
#include "vorn_env.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "vorn_log.h"

namespace vorn {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Parsing stops at the first character that is not a digit, so " -12ab" gives -12, while "ab" has
// no digits and gives nothing.
std::optional<int32_t> ParseInt32(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && IsSpace(text[pos])) {
    ++pos;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  // Accumulated as a magnitude; anything past 2^31 cannot fit either way.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  size_t digits = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
    // Stops growing once past the limit, which keeps the product within 64 bits. 99999999999
    // freezes at 9999999999 after ten digits, still too large for the range test below.
    if (magnitude <= kLimit) {
      magnitude = magnitude * 10 + (text[pos] - '0');
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }
  const int64_t value = negative ? -magnitude : magnitude;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

std::string GetEnv(const char* name, const char* default_value) {
  const char* value = name == nullptr ? nullptr : std::getenv(name);
  VORN_LOG_TAG(kInfo, Env) << "GetEnv: " << (name == nullptr ? "" : name) << " = "
                           << (value == nullptr ? "" : value);
  if (value != nullptr) {
    return value;
  }
  return default_value == nullptr ? std::string() : std::string(default_value);
}

bool GetEnvBool(const char* name, const char* expected, bool default_value) {
  const char* value = name == nullptr ? nullptr : std::getenv(name);
  if (value == nullptr) {
    return default_value;
  }
  // A variable that is set but differs gives false, even when the default is true.
  return expected != nullptr && std::strcmp(value, expected) == 0;
}

int32_t GetEnvInt(const char* name, int32_t default_value) {
  const std::optional<int32_t> value = ParseInt32(GetEnv(name, ""));
  return value.value_or(default_value);
}

bool IsIOLazyMode() {
  // Read once; later changes to the environment have no effect.
  static const bool lazy = GetEnvBool("VORN_IO_LAZY_MODE", "1", false);
  return lazy;
}

}  // namespace vorn
