#pragma once

// Writes single-device model files from a ModelPlan. The result is one
// finished FlatBuffer without file identifier, raw_data behind the tables;
// it verifies as a model whenever the plan only holds in-range values (plans
// built to be wrong on purpose, a bad magic or an offset out of range, are
// written as asked).

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/vorn_status.h"
#include "vorn_tools/model_plan.h"

namespace vorn::tools {

// The bytes of the model; INVALID_ARGUMENT with a reason in `error` (when not
// null) for a plan that cannot be laid out.
Status BuildModel(const ModelPlan& plan, std::vector<uint8_t>* out, std::string* error = nullptr);

// BuildModel, then the bytes into `path` (replaced when it exists).
Status WriteModelFile(const ModelPlan& plan, const std::string& path, std::string* error = nullptr);

// Any bytes into `path`: the fixtures of files that are no model at all.
Status WriteBytesFile(const std::vector<uint8_t>& bytes, const std::string& path,
                      std::string* error = nullptr);

}  // namespace vorn::tools
