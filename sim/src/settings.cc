/*
 * Reads simulator settings from environment variables into a struct that already holds the
 * defaults. Numbers go through one parser that takes decimal, hex and size suffixes, and a value
 * that fails or exceeds its limit is reported and skipped. Failure rules are split at commas, then
 * at colons, and the list is taken whole or not at all.
 */
#include "settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "vorn_sim/control.h"
#include "vorn_vsa_api.h"

namespace vorn::sim {
namespace {

// The first-character test refuses signs and a leading space, which strtoull would accept; it
// would even turn -1 into the largest value. Base 10 is passed for plain digits, so 010 is ten,
// not octal eight.
bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *value = parsed;
  return true;
}

bool ParseSigned32(const std::string& text, int32_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size() ||
      parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  // getline gives no last empty part, so it is added here: "f:1:" makes three parts and then fails
  // on its empty code.
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

bool ParseFailure(const std::string& text, FailureSetting* failure) {
  const std::vector<std::string> parts = Split(text, ':');
  if (parts.size() < 2 || parts.size() > 3 || parts[0].empty()) return false;
  failure->function = parts[0];
  failure->result = VSA_ERROR_INJECTED;
  if (parts.size() == 3 && !ParseSigned32(parts[2], &failure->result)) return false;
  const std::string& selector = parts[1];
  if (!selector.empty() && selector[0] == 'a') {
    // For "a0=0x10" the equals sign is at 2, so the index is "0" and the value 16; "a=5" fails on
    // its empty index.
    const size_t equals = selector.find('=');
    uint64_t argument = 0;
    if (equals == std::string::npos || !ParseUnsigned(selector.substr(1, equals - 1), &argument) ||
        argument >= VORNSIM_CALL_MAX_ARGS ||
        !ParseUnsigned(selector.substr(equals + 1), &failure->value)) {
      return false;
    }
    failure->by_argument = true;
    failure->argument = static_cast<uint32_t>(argument);
    return true;
  }
  // Without a leading 'a' the selector is a call number and must be at least one.
  return ParseUnsigned(selector, &failure->nth) && failure->nth > 0;
}

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

void Ignore(const char* name, const char* value) {
  std::fprintf(stderr, "vornsim: ignoring %s=\"%s\"\n", name, value);
}

// max must fit in T, since the cast does not check; on failure the target keeps its default.
template <typename T>
void ReadNumber(const char* name, uint64_t max, T* target) {
  const char* value = Env(name);
  if (value == nullptr) return;
  uint64_t parsed = 0;
  if (!ParseSize(value, &parsed) || parsed > max) {
    Ignore(name, value);
    return;
  }
  *target = static_cast<T>(parsed);
}

}  // namespace

bool ParseSize(const std::string& text, uint64_t* value) {
  if (text.empty()) return false;
  uint64_t scale = 1;
  std::string digits = text;
  const char suffix = text.back();
  if (suffix == 'K' || suffix == 'k') scale = 1ull << 10;
  if (suffix == 'M' || suffix == 'm') scale = 1ull << 20;
  if (suffix == 'G' || suffix == 'g') scale = 1ull << 30;
  // A lone "K" leaves no digits and is refused, while "4K" gives 4 times 1024.
  if (scale != 1) digits.pop_back();
  uint64_t number = 0;
  if (!ParseUnsigned(digits, &number)) return false;
  // With G, numbers above 2^34 - 1 would overflow 64 bits.
  if (number > std::numeric_limits<uint64_t>::max() / scale) return false;
  *value = number * scale;
  return true;
}

// Parses into a local list so one bad entry, even the empty one after a trailing comma, leaves the
// caller's list unchanged.
bool ParseFailures(const std::string& text, std::vector<FailureSetting>* failures) {
  std::vector<FailureSetting> parsed;
  for (const std::string& entry : Split(text, ',')) {
    FailureSetting failure;
    if (!ParseFailure(entry, &failure)) return false;
    parsed.push_back(failure);
  }
  *failures = std::move(parsed);
  return true;
}

Settings ReadSettings() {
  Settings settings;
  ReadNumber("VORNSIM_DEVICE_COUNT", VORNSIM_MAX_DEVICES, &settings.device_count);
  ReadNumber("VORNSIM_RESERVED_BYTES", std::numeric_limits<uint64_t>::max(),
             &settings.reserved_bytes);
  ReadNumber("VORNSIM_DRM_BYTES", std::numeric_limits<uint64_t>::max(), &settings.drm_bytes);
  ReadNumber("VORNSIM_CORE_MASK", 0xF, &settings.core_mask);
  ReadNumber("VORNSIM_SYNC_TIMEOUT_MS", std::numeric_limits<uint32_t>::max(),
             &settings.sync_timeout_ms);
  ReadNumber("VORNSIM_CALL_LOG_LIMIT", std::numeric_limits<uint64_t>::max(),
             &settings.call_log_limit);
  if (const char* trace = Env("VORNSIM_TRACE")) settings.trace = std::string(trace) == "1";
  if (const char* failures = Env("VORNSIM_FAIL")) {
    if (!ParseFailures(failures, &settings.failures)) Ignore("VORNSIM_FAIL", failures);
  }
  return settings;
}

}  // namespace vorn::sim
