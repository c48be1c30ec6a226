#pragma once

// Named sample models for the command line, the examples and the benchmarks.
// Every sample runs on the simulator: its kernels are simulator programs.

#include <string>
#include <vector>

#include "vorn/vorn_status.h"
#include "vorn_tools/model_plan.h"

namespace vorn::tools {

struct SampleModel {
  std::string name;
  std::string summary;
};

// The samples in a fixed order.
const std::vector<SampleModel>& SampleModels();

// The plan of sample `name`; INVALID_ARGUMENT for a name that is no sample.
Status MakeSampleModel(const std::string& name, ModelPlan* plan, std::string* error = nullptr);

// Shape and values of the "add" sample: y = x + bias, FLOAT32 [kAddRows, kAddCols],
// bias[i] = i * 0.5.
inline constexpr int64_t kAddRows = 4;
inline constexpr int64_t kAddCols = 8;
std::vector<float> AddSampleBias();

}  // namespace vorn::tools
