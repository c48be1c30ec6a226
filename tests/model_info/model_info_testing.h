#pragma once

// Helpers of the description tests: models and containers from the writer,
// descriptions parsed back into JSON values, and files under the test temp
// dir.

#include <cstdint>
#include <string>
#include <vector>

#include "vorn_json.h"
#include "vorn_tools/container_writer.h"
#include "vorn_tools/model_plan.h"

namespace vorn::testing {

// The writer's bytes; a test failure when the writer refuses the plan.
std::vector<uint8_t> BuildModelBytes(const tools::ModelPlan& plan);
std::vector<uint8_t> BuildContainerBytes(const tools::ContainerPlan& plan);
tools::ContainerPlan SampleContainer();

// The description text parsed; a test failure when it is not one JSON
// object, and a null value then.
picojson::value ParseDescription(const std::string& text);
picojson::value Describe(const std::vector<uint8_t>& bytes);

// A path under the test temp dir unique to this process.
std::string TempFile(const std::string& name);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Member access that fails the test instead of throwing.
const picojson::value& Member(const picojson::value& object, const std::string& key);
const picojson::value& Element(const picojson::value& array, size_t index);
int64_t Int(const picojson::value& value);
std::string Str(const picojson::value& value);
std::vector<int64_t> Ints(const picojson::value& array);

}  // namespace vorn::testing
