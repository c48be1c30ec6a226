// Writes every sample model of the writer, a model with the odd fields the
// samples lack and a container into a directory, each beside its
// description, and a manifest with what the plans say the files hold that
// flatc cannot print (metadata strings, which values share a table).
// check_descriptions.py reads them.
//
//   vorn_model_info_dump <directory>

#include <cstdio>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "vorn_json.h"
#include "vorn_model_info.h"
#include "vorn_tools/container_writer.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace vorn::testing {
namespace {

using tools::ContainerPlan;
using tools::KernelPlan;
using tools::KeyValuePlan;
using tools::ModelPlan;
using tools::QuantInfoPlan;
using tools::TensorPlan;
using tools::WeightPlan;
using tools::WeightSectionPlan;
namespace dtype = tools::dtype;

// Of several entries with one key the last counts; a value that is not a
// string is null.
picojson::value ExpectedMetadata(const std::optional<std::vector<KeyValuePlan>>& entries) {
  picojson::object expected;
  if (entries) {
    for (const KeyValuePlan& entry : *entries) {
      // An entry without a key has no member name to stand under, so the expectation leaves it
      // out.
      if (!entry.key) continue;
      const auto* text = std::get_if<std::string>(&entry.value);
      // An absent value_type counts as 1, the string type. Both tests must hold: text stored under
      // another type is expected as null, and so is a non-text value marked as type 1.
      const bool is_string = text != nullptr && entry.value_type.value_or(1) == 1;
      // Assigning through operator[] replaces an earlier entry of the same key, even a string by a
      // null. In the edges model "custom_msg" is given as "first" and then "second", so "second"
      // is what remains.
      expected[*entry.key] = is_string ? picojson::value(*text) : picojson::value();
    }
  }
  return picojson::value(expected);
}

// An absent list and an empty one both become [], so the manifest does not tell them apart.
picojson::value Indices(const std::optional<std::vector<size_t>>& indices) {
  picojson::array values;
  if (indices) {
    for (const size_t index : *indices) values.push_back(JsonInt(static_cast<int64_t>(index)));
  }
  return picojson::value(values);
}

// The content is one repeated byte, so weights made here differ only in name and size.
WeightPlan Weight(const std::string& name, size_t size) {
  return WeightPlan::Of(name, std::vector<uint8_t>(size, 0x3C));
}

// Collects sizes, types and duplicates chosen to sit beside boundaries. Changing a value here
// changes both the dumped file and its description, while only the metadata is carried into the
// manifest from the plan.
ModelPlan EdgesModel() {
  ModelPlan plan = ModelPlan::Basic("edges");
  tools::ModelConfigPlan config;
  // Both values differ from what a description shows for a model without a config, which is 0 and
  // "false", so a dropped config would be visible.
  config.args_num = 2;
  config.pack_inout = true;
  plan.model_config = config;
  TensorPlan odd_class = TensorPlan::Nd("odd", dtype::kInt8, {2});
  // Class 7 has no name, so the rendered data type is the bit count alone, "8".
  odd_class.dtype = tools::DataTypePlan{static_cast<binary::DataTypeClass>(7), 8};
  // The strides of "img" are the dense ones for 1x3x8x8: 8, then 8 * 8 = 64, then 3 * 64 = 192.
  // For "h" the seven 16-bit elements need 14 bytes, yet the explicit memory size is 100, so the
  // two can be told apart.
  plan.Inputs({TensorPlan::Nd("img", dtype::kUInt8, {1, 3, 8, 8})
                   .Format(binary::DataFormat_FMT_NCHW)
                   .Strides({192, 64, 8, 1})
                   .BlockLayout({0, 1, 2, 3}),
               TensorPlan::Nd("h", dtype::kFloat16, {7}).MemSize(100), odd_class});
  // The dimension 0 gives "n" no elements at all, while "o" has 15 elements of two bytes, 30
  // bytes.
  plan.Outputs({TensorPlan::Nd("o", dtype::kBFloat16, {3, 5}),
                TensorPlan::Nd("n", dtype::kInt32, {0}).Format(binary::DataFormat_FMT_NHWC)});
  // Workspace sizes are reported rounded up, 100 as 128; 1 is the smallest non-zero request and
  // 4096 is already a multiple of 128.
  plan.Workspace(100).Workspace(1).Workspace(4096);
  WeightPlan stripped = Weight("gone", 70);
  stripped.stripped = true;
  // The sizes 1, 64 and 129 fall below, on and just past a multiple of 64. Each section uses
  // another placement, and the last one mixes a plain weight with a stripped one.
  plan.Weights(WeightSectionPlan::InData({Weight("a", 1), Weight("b", 64)}))
      .Weights(WeightSectionPlan::InRawData({Weight("c", 129)}))
      .Weights(WeightSectionPlan::NotUploaded({Weight("d", 10), stripped}));
  plan.Kernel(KernelPlan::Raw(std::vector<uint8_t>(65, 1)))
      .Kernel(KernelPlan::Raw(std::vector<uint8_t>(3, 2)));
  // 0.1f has no exact binary form, so it shows how floats are printed. The scale is then replaced
  // by two entries.
  QuantInfoPlan ranged = QuantInfoPlan::PerTensor("o", 0.1f, -3.0f);
  ranged.scale = std::vector<float>{0.1f, 2.5f};
  ranged.block_shape = tools::Dims{1, 5};
  ranged.min = -6.25f;
  ranged.max = 1e-3f;
  // "img" appears twice on purpose: the later info, scale 0.25 and zero point 0, is the one a
  // description keeps.
  plan.Quant(QuantInfoPlan::PerTensor("img", 0.5f, 128.0f))
      .Quant(ranged)
      .Quant(QuantInfoPlan::PerTensor("img", 0.25f, 0));
  plan.metadata = std::vector<KeyValuePlan>{
      KeyValuePlan::Text("target", "ra5"), KeyValuePlan::Text("name", "renamed"),
      KeyValuePlan::Bytes("blob", {9, 9}), KeyValuePlan::Text("custom_msg", "first"),
      KeyValuePlan::Text("custom_msg", "second")};
  return plan;
}

bool WriteText(const std::string& path, const std::string& text) {
  // Binary mode keeps line breaks as they are. A failed open leaves the stream in a failed state,
  // so the one check at the end covers it too.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return out.good();
}

// Writes `bytes` and their description; adds the entry to `manifest`.
bool Dump(const std::string& dir, const std::string& name, const std::string& kind,
          const std::vector<uint8_t>& bytes, picojson::object entry, picojson::array* manifest) {
  const std::string file = name + (kind == "container" ? ".ymxs" : ".ymx");
  // The file has to be on disk before the next step, because the description is loaded from its
  // path and not from `bytes`.
  if (tools::WriteBytesFile(bytes, dir + "/" + file) != OK) return false;
  const std::string description = binary::LoadModelInfoFromFile(dir + "/" + file);
  // An empty description means the reader found no model, which counts as a failure for a file the
  // writer has just built.
  if (description.empty() || !WriteText(dir + "/" + name + ".json", description)) return false;
  entry["name"] = picojson::value(name);
  entry["kind"] = picojson::value(kind);
  entry["file"] = picojson::value(file);
  entry["description"] = picojson::value(name + ".json");
  // Appended only after both files were written, so each manifest entry names a complete pair.
  manifest->push_back(picojson::value(entry));
  return true;
}

bool DumpModel(const std::string& dir, const std::string& name, const ModelPlan& plan,
               picojson::array* manifest) {
  std::vector<uint8_t> bytes;
  std::string error;
  if (tools::BuildModel(plan, &bytes, &error) != OK) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    return false;
  }
  picojson::object entry;
  // Taken from the plan and not from the description, so the checker compares against an
  // independent source.
  entry["metadata"] = ExpectedMetadata(plan.metadata);
  return Dump(dir, name, "model", bytes, entry, manifest);
}

int Run(const std::string& dir) {
  picojson::array manifest;
  for (const tools::SampleModel& sample : tools::SampleModels()) {
    ModelPlan plan;
    // The order matters: the plan is dumped only once MakeSampleModel has filled it.
    if (tools::MakeSampleModel(sample.name, &plan) != OK ||
        !DumpModel(dir, sample.name, plan, &manifest)) {
      std::fprintf(stderr, "cannot dump sample %s\n", sample.name.c_str());
      return 1;
    }
  }
  if (!DumpModel(dir, "edges", EdgesModel(), &manifest)) return 1;
  ContainerPlan container;
  std::vector<uint8_t> bytes;
  std::string error;
  if (tools::MakeSampleContainer(&container, &error) != OK ||
      tools::BuildContainer(container, &bytes, &error) != OK) {
    std::fprintf(stderr, "cannot build the container: %s\n", error.c_str());
    return 1;
  }
  picojson::object entry;
  entry["metadata"] = ExpectedMetadata(container.metadata);
  entry["inputs"] = Indices(container.inputs);
  entry["outputs"] = Indices(container.outputs);
  if (!Dump(dir, "container", "container", bytes, entry, &manifest)) {
    std::fprintf(stderr, "cannot dump the container\n");
    return 1;
  }
  // Written last, after every dump has succeeded; any earlier failure returns 1 without reaching
  // this line.
  return WriteText(dir + "/manifest.json", picojson::value(manifest).serialize(true)) ? 0 : 1;
}

}  // namespace
}  // namespace vorn::testing

// Exits with 2 for a wrong argument count, 1 when a dump fails and 0 on success.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  return vorn::testing::Run(argv[1]);
}
