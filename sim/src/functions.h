#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vorn_vsa_api.h"

namespace vorn::sim {

// The vsa_ entry points, in the loader's order.
enum class Function : int {
#define VORNSIM_FUNCTION_ENUM(name, ret, params) name,
  VSA_API_FUNCTIONS(VORNSIM_FUNCTION_ENUM)
#undef VORNSIM_FUNCTION_ENUM
};
inline constexpr int kFunctionCount = VSA_API_FUNCTION_COUNT;

const char* FunctionName(Function function);
// "vsa_mem_alloc" or "sim_vsa_mem_alloc".
std::optional<Function> FindFunction(const std::string& name);

}  // namespace vorn::sim
