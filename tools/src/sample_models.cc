/*
 * Provides a small catalogue of ready-made models, looked up by name. Each entry pairs a
 * description with a function that builds the model on request: it fills a plan with tensors,
 * weights and metadata, and adds a kernel assembled by the simulator's program builder. The
 * kernels address tensors by index and byte offset, so a program and the tensors of its plan must
 * be changed together.
 */
#include "vorn_tools/sample_models.h"

#include <utility>

#include "vorn_sim/program_builder.h"
#include "writer_error.h"

namespace vorn::tools {
namespace {

using sim::ElemType;
using sim::ProgramBuilder;

constexpr const char* kSampleTarget = "ra5";

// Takes the plan by value and returns it, so it can wrap ModelPlan::Basic() directly. The strings
// are fixed, which keeps the samples the same from run to run.
ModelPlan WithBuildInfo(ModelPlan plan) {
  plan.Target(kSampleTarget)
      .Meta(kMetaCommitHash, "0000000")
      .Meta(kMetaGitStatus, "clean")
      .Meta(kMetaCustomMsg, "sample model")
      .Meta(kMetaCompatibilityVersion, "1");
  return plan;
}

// x and y carry no strides, so on the device each of their rows starts at a
// multiple of 64 elements; the bias is dense.
std::vector<uint8_t> AddProgram() {
  // The two row sizes differ: 8 floats take 32 bytes in the bias, but a device row spans 64 * 4 =
  // 256. Row 2 therefore reads x and writes y at byte 512, and reads the bias at byte 64.
  constexpr uint64_t kRowBytes = kAddCols * sizeof(float);
  constexpr uint64_t kDeviceRowBytes = 64 * sizeof(float);
  ProgramBuilder program(1, 1);
  for (uint64_t row = 0; row < kAddRows; ++row) {
    program.Add(ProgramBuilder::Output(0, ElemType::kFloat32, kAddCols, row * kDeviceRowBytes),
                ProgramBuilder::Input(0, ElemType::kFloat32, kAddCols, row * kDeviceRowBytes),
                ProgramBuilder::Weight(0, ElemType::kFloat32, kAddCols, row * kRowBytes));
  }
  return program.Build();
}

// The add variants share the model name, so their kernels and weight hashes
// are the same and a stripped variant finds the weights of a complete one.
ModelPlan AddModel(WeightSectionPlan (*section)(std::vector<WeightPlan>)) {
  // The `section` factory decides where the bias is stored; the rest of the plan is the same for
  // every caller.
  const std::string name = "add";
  ModelPlan plan = WithBuildInfo(ModelPlan::Basic(name));
  plan.Input(TensorPlan::Nd("x", dtype::kFloat32, {kAddRows, kAddCols}))
      .Output(TensorPlan::Nd("y", dtype::kFloat32, {kAddRows, kAddCols}))
      .Weights(section({WeightPlan::OfValues("bias", AddSampleBias())}));
  ElfImage image;
  image.Add(ElfSection::Program(".text." + name, AddProgram()));
  plan.Kernel(KernelPlan::Image(std::move(image)));
  // KernelPlan::Image() leaves the name unset, so it is filled in on the kernel just appended.
  plan.kernels->back().name = name;
  return plan;
}

ModelPlan Add() { return AddModel(WeightSectionPlan::InData); }

ModelPlan AddRaw() { return AddModel(WeightSectionPlan::InRawData); }

// Starts from the complete model, so the weight keeps its name and bytes in the plan and is only
// marked as stripped.
ModelPlan AddStripped() { return StripWeights(Add()); }

// Four inputs, four outputs, eight weights, two workspaces and a kernel that
// does nothing: the fixed cost of a run.
ModelPlan Noop() {
  constexpr int kTensors = 4;
  constexpr int kWeights = 8;
  ModelPlan plan = WithBuildInfo(ModelPlan::Basic("noop"));
  for (int i = 0; i < kTensors; ++i) {
    plan.Input(TensorPlan::Nd("in" + std::to_string(i), dtype::kFloat32, {1, 256}));
    plan.Output(TensorPlan::Nd("out" + std::to_string(i), dtype::kFloat32, {1, 256}));
  }
  std::vector<WeightPlan> weights;
  for (int i = 0; i < kWeights; ++i) {
    // Weight i is 4096 bytes of the value i + 1, from 1 in w0 to 8 in w7, so no two weights have
    // the same contents.
    weights.push_back(WeightPlan::Of("w" + std::to_string(i),
                                     std::vector<uint8_t>(4096, static_cast<uint8_t>(i + 1))));
  }
  plan.Weights(WeightSectionPlan::InData(std::move(weights)));
  plan.Workspace(64 * 1024).Workspace(256 * 1024);
  ProgramBuilder program(kTensors, kTensors);
  program.Nop();
  plan.Kernel(KernelPlan::Entry(kKernelEntrySection, program.Build()));
  return plan;
}

// A semi-planar 420 image in, the same image out: the module's pairing of
// ".y" and ".uv" tensors.
ModelPlan YuvCopy() {
  constexpr int64_t kHeight = 8;
  constexpr int64_t kWidth = 16;
  // 8 * 16 = 128 bytes of Y. The chroma plane is 4 x 8 pairs, or 64 bytes, so halving holds for
  // this 420 format only.
  constexpr uint64_t kYBytes = kHeight * kWidth;
  constexpr uint64_t kUvBytes = kYBytes / 2;
  ModelPlan plan = WithBuildInfo(ModelPlan::Basic("yuv_copy"));
  // YuvPlanes() returns ".y" first and ".uv" second, which is why the program below uses index 0
  // for Y and index 1 for chroma.
  plan.Inputs(TensorPlan::YuvPlanes("image", binary::DataFormat_FMT_YUV420SP, kHeight, kWidth));
  plan.Outputs(TensorPlan::YuvPlanes("copy", binary::DataFormat_FMT_YUV420SP, kHeight, kWidth));
  ProgramBuilder program(2, 2);
  program.Copy(ProgramBuilder::Output(0, ElemType::kUint8, kYBytes),
               ProgramBuilder::Input(0, ElemType::kUint8, kYBytes));
  program.Copy(ProgramBuilder::Output(1, ElemType::kUint8, kUvBytes),
               ProgramBuilder::Input(1, ElemType::kUint8, kUvBytes));
  plan.Kernel(KernelPlan::Entry(kKernelEntrySection, program.Build()));
  return plan;
}

struct SampleEntry {
  SampleModel info;
  ModelPlan (*make)();
};

// The table is made on the first call and holds function pointers, so listing the samples builds
// no model.
const std::vector<SampleEntry>& Entries() {
  static const std::vector<SampleEntry> entries = {
      {{"add", "y = x + bias in FLOAT32 [4, 8], bias in the section's data"}, Add},
      {{"add_raw", "the add model with its bias in raw_data (section kind 3)"}, AddRaw},
      {{"add_stripped", "the add model without weight bytes (load it after add)"}, AddStripped},
      {{"noop", "4 inputs, 4 outputs, 8 weights, 2 workspaces, a kernel that does nothing"}, Noop},
      {{"yuv_copy", "copies a YUV420SP image given as image.y and image.uv"}, YuvCopy},
  };
  return entries;
}

}  // namespace

// Values rise by 0.5, from 0 to 15.5 over the 32 elements. Floats hold them exactly, so expected
// sums can be worked out without rounding in the bias.
std::vector<float> AddSampleBias() {
  std::vector<float> bias(kAddRows * kAddCols);
  for (size_t i = 0; i < bias.size(); ++i) {
    bias[i] = static_cast<float>(i) * 0.5f;
  }
  return bias;
}

const std::vector<SampleModel>& SampleModels() {
  // Copies the descriptions once, in table order. The returned reference stays valid for the rest
  // of the program.
  static const std::vector<SampleModel> models = [] {
    std::vector<SampleModel> list;
    for (const SampleEntry& entry : Entries()) {
      list.push_back(entry.info);
    }
    return list;
  }();
  return models;
}

// The name must match exactly. If it is unknown, `plan` is left untouched and the message quotes
// the name.
Status MakeSampleModel(const std::string& name, ModelPlan* plan, std::string* error) {
  for (const SampleEntry& entry : Entries()) {
    if (entry.info.name == name) {
      *plan = entry.make();
      return OK;
    }
  }
  return Fail(error, "no sample model named \"", name, "\"");
}

}  // namespace vorn::tools
