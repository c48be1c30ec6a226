#pragma once

// Where the writer puts the bytes of every weight: kind-3 sections into the
// model's raw_data, the others into their own data, each weight at a multiple
// of its section's alignment.

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/vorn_status.h"
#include "vorn_tools/model_plan.h"
#include "vorn_tools/table_writers.h"

namespace vorn::tools {

struct SectionLayout {
  bool write_data = false;
  std::vector<uint8_t> data;
  std::vector<DataHeaderPlan> headers;
};

struct WeightLayout {
  bool write_raw_data = false;
  std::vector<uint8_t> raw_data;
  std::vector<SectionLayout> sections;  // one per weight section, in order
};

inline constexpr int32_t kRawDataSectionKind = 3;

// INVALID_ARGUMENT for an alignment that is not a power of two.
Status LayOutWeights(const ModelPlan& plan, WeightLayout* layout, std::string* error);

}  // namespace vorn::tools
