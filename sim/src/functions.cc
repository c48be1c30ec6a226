/*
 * Maps entry points to their names and back, using a table expanded from the same macro list as
 * the enum, so positions and enum values agree.
 */
#include "functions.h"

#include <array>

namespace vorn::sim {
namespace {

constexpr std::array<const char*, kFunctionCount> kNames = {
#define VORNSIM_FUNCTION_NAME(name, ret, params) #name,
    VSA_API_FUNCTIONS(VORNSIM_FUNCTION_NAME)
#undef VORNSIM_FUNCTION_NAME
};

constexpr char kSimPrefix[] = "sim_";

}  // namespace

const char* FunctionName(Function function) { return kNames[static_cast<int>(function)]; }

std::optional<Function> FindFunction(const std::string& name) {
  // Strips one leading prefix; sizeof also counts the terminating null, hence the - 1.
  const std::string plain =
      name.rfind(kSimPrefix, 0) == 0 ? name.substr(sizeof(kSimPrefix) - 1) : name;
  for (int i = 0; i < kFunctionCount; ++i) {
    if (plain == kNames[i]) return static_cast<Function>(i);
  }
  return std::nullopt;
}

}  // namespace vorn::sim
