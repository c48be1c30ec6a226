/*
 * Turns plans into bytes, bytes into description text and text into JSON values that tests can
 * pick apart. Problems are recorded as gtest failures while the value helpers still return
 * something: an empty string, zero or a null. Lookups can therefore be nested, and a missing
 * member adds a further failure at each outer lookup instead of throwing.
 */
#include "model_info_testing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "vorn_model_info.h"
#include "vorn_tools/model_writer.h"

namespace vorn::testing {
namespace {

// A static, because the lookups return references that must outlive their own call.
const picojson::value& Null() {
  static const picojson::value null;
  return null;
}

}  // namespace

std::vector<uint8_t> BuildModelBytes(const tools::ModelPlan& plan) {
  std::vector<uint8_t> bytes;
  std::string error;
  // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(tools::BuildModel(plan, &bytes, &error), OK) << error;
  return bytes;
}

std::vector<uint8_t> BuildContainerBytes(const tools::ContainerPlan& plan) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_EQ(tools::BuildContainer(plan, &bytes, &error), OK) << error;
  return bytes;
}

tools::ContainerPlan SampleContainer() {
  tools::ContainerPlan plan;
  std::string error;
  EXPECT_EQ(tools::MakeSampleContainer(&plan, &error), OK) << error;
  return plan;
}

picojson::value ParseDescription(const std::string& text) {
  picojson::value parsed;
  const std::string error = picojson::parse(parsed, text);
  EXPECT_EQ(error, "") << text;
  EXPECT_TRUE(parsed.is<picojson::object>()) << text;
  return parsed.is<picojson::object>() ? parsed : picojson::value();
}

picojson::value Describe(const std::vector<uint8_t>& bytes) {
  // Bytes without a model give empty text, which fails to parse, so this helper suits only input
  // that must be described.
  return ParseDescription(binary::LoadModelInfoFromMem(bytes.data(), bytes.size()));
}

std::string TempFile(const std::string& name) {
  // The process id keeps test processes running in parallel apart; threads of one process need
  // different names.
  return ::testing::TempDir() + "vorn_model_info_" + std::to_string(getpid()) + "_" + name;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // The assertion leaves only this function; the calling test goes on.
  ASSERT_TRUE(out.good()) << path;
}

// The result refers into `object`. A temporary argument is fine within one expression, but a
// stored reference needs a stored object.
const picojson::value& Member(const picojson::value& object, const std::string& key) {
  if (!object.is<picojson::object>()) {
    ADD_FAILURE() << "not an object, looking for \"" << key << "\": " << object.serialize();
    return Null();
  }
  const auto& members = object.get<picojson::object>();
  const auto it = members.find(key);
  if (it == members.end()) {
    ADD_FAILURE() << "no member \"" << key << "\" in " << object.serialize();
    return Null();
  }
  return it->second;
}

const picojson::value& Element(const picojson::value& array, size_t index) {
  // The type is tested first because get on another type would throw.
  if (!array.is<picojson::array>() || array.get<picojson::array>().size() <= index) {
    ADD_FAILURE() << "no element " << index << " in " << array.serialize();
    return Null();
  }
  return array.get<picojson::array>()[index];
}

int64_t Int(const picojson::value& value) {
  // A number held as a double fails here even when it is whole.
  if (!value.is<int64_t>()) {
    ADD_FAILURE() << "not an integer: " << value.serialize();
    return 0;
  }
  return value.get<int64_t>();
}

std::string Str(const picojson::value& value) {
  if (!value.is<std::string>()) {
    ADD_FAILURE() << "not a string: " << value.serialize();
    return std::string();
  }
  return value.get<std::string>();
}

std::vector<int64_t> Ints(const picojson::value& array) {
  std::vector<int64_t> values;
  if (!array.is<picojson::array>()) {
    ADD_FAILURE() << "not an array: " << array.serialize();
    return values;
  }
  // An element that is no integer adds a failure and a 0, so later positions do not shift.
  for (const picojson::value& element : array.get<picojson::array>())
    values.push_back(Int(element));
  return values;
}

}  // namespace vorn::testing
