#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::sim {

// A failure asked for before the first call (VORNSIM_FAIL).
struct FailureSetting {
  std::string function;
  bool by_argument = false;
  uint64_t nth = 0;       // by call number
  uint32_t argument = 0;  // by argument value
  uint64_t value = 0;
  int32_t result = 0;
};

// What the environment sets when the simulator starts; see vorn_sim/control.h.
struct Settings {
  int device_count = 4;
  uint64_t reserved_bytes = 256ull << 20;
  uint64_t drm_bytes = 4ull << 30;
  uint32_t core_mask = 0xF;
  uint32_t sync_timeout_ms = 10000;
  uint64_t call_log_limit = 1ull << 20;
  bool trace = false;
  std::vector<FailureSetting> failures;
};

// Unusable values are reported on stderr and leave the default.
Settings ReadSettings();

// "123", "0x7b", "4K", "16M", "2G"; false for anything else.
bool ParseSize(const std::string& text, uint64_t* value);

// "name:N[:code]" or "name:aI=V[:code]" entries separated by ",".
bool ParseFailures(const std::string& text, std::vector<FailureSetting>* failures);

}  // namespace vorn::sim
