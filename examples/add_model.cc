// Runs the "add" sample model (y = x + bias, FLOAT32 [4, 8]) on a device and
// prints every output row beside the row computed on the host.
//
//   vorn_add_model <model.ymx>
//
// Write the model with `vorn-model-writer add add.ymx`. The device comes from
// the environment: ZRTL_PLATFORM=ISIM and VORN_RUNTIME_PATH naming the
// directory of the simulator library choose the simulator (scripts/run-example
// sets both).
#include <vorn/vorn.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int64_t kRows = 4;
constexpr int64_t kCols = 8;

// The bias the sample carries: element i is i * 0.5.
float SampleBias(int64_t i) { return static_cast<float>(i) * 0.5f; }

bool Failed(const char* what, vorn::Status status) {
  if (status == vorn::OK) {
    return false;
  }
  std::fprintf(stderr, "%s failed: %d\n", what, static_cast<int>(status));
  return true;
}

void PrintRow(const char* label, const float* row) {
  std::printf("  %-6s", label);
  for (int64_t c = 0; c < kCols; ++c) {
    std::printf(" %6.2f", row[c]);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model.ymx>\n", argv[0]);
    return 2;
  }
  vorn::Module module = vorn::Module::LoadFromFile(argv[1]);
  if (Failed("loading the model", module.GetInitStatus())) {
    return 1;
  }
  const vorn::TensorInfo info = module.GetInputInfo("x");
  if (info.Shape() != std::vector<int64_t>{kRows, kCols} ||
      info.DataType() != vorn::DataType::FLOAT32) {
    std::fprintf(stderr, "%s is not the add sample: no FLOAT32 [4, 8] input \"x\"\n", argv[1]);
    return 1;
  }

  std::vector<float> x(kRows * kCols);
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = static_cast<float>(i) * 0.25f - 4.0f;
  }
  const vorn::Tensor input = vorn::Tensor::CreateHostTensor(
      vorn::TensorInfo::CreateNDInfo({kRows, kCols}, vorn::DataType::FLOAT32),
      x.size() * sizeof(float), x.data());
  if (Failed("SetInput", module.SetInput("x", input)) || Failed("Run", module.Run(/*sync=*/true))) {
    return 1;
  }
  const vorn::Tensor output = module.GetOutput("y");
  if (Failed("GetOutput", output.GetInitStatus())) {
    return 1;
  }

  const auto* y = static_cast<const float*>(output.Data());
  std::printf("%s on %s: y = x + bias\n", argv[1], module.GetBackendName().c_str());
  int mismatches = 0;
  for (int64_t r = 0; r < kRows; ++r) {
    float reference[kCols];
    for (int64_t c = 0; c < kCols; ++c) {
      const int64_t i = r * kCols + c;
      reference[c] = x[i] + SampleBias(i);
      mismatches += y[i] == reference[c] ? 0 : 1;
    }
    std::printf("row %lld\n", static_cast<long long>(r));
    PrintRow("device", y + r * kCols);
    PrintRow("host", reference);
  }
  if (mismatches != 0) {
    std::printf("%d elements differ from the host's result\n", mismatches);
    return 1;
  }
  std::printf("the device's result matches the host's\n");
  return 0;
}
