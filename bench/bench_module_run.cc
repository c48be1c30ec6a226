// The fixed cost of Module::Run: the noop sample (4 inputs, 4 outputs, 8
// weights, 2 workspaces) on the fake device, through a local backend whose
// launch does nothing, so what is measured is the library's own work per run
// (refreshing the parameter block, the stream's lock, the synchronisation)
// plus the fake device's bookkeeping of the calls it receives. Log gates
// stay closed (VORN_LOG_LEVEL unset).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "module_backend.h"
#include "vorn/vorn_module.h"

namespace {

using vorn::Module;

// The fake device records every call; it is emptied this often, untimed.
constexpr int64_t kClearEvery = 4096;

void Run(benchmark::State& state, bool sync) {
  const std::shared_ptr<vorn::testing::FakeDevice> device =
      vorn::testing::RegisterModuleBackend<vorn::testing::IdleLocalBackend>();
  std::vector<uint8_t> bytes;
  std::string error;
  if (vorn::testing::BuildSampleBytes("noop", &bytes, &error) != vorn::OK) {
    state.SkipWithError(error.c_str());
    return;
  }
  const vorn::testing::ModelBytes aligned(bytes);
  Module module = Module::LoadFromMem(aligned.data(), aligned.size());
  if (!module) {
    state.SkipWithError("the noop model did not load");
    return;
  }
  const Module::RunOption option;
  int64_t runs = 0;
  for (auto _ : state) {
    if (module.Run(sync, option) != vorn::OK) {
      state.SkipWithError("Run failed");
      break;
    }
    if (++runs % kClearEvery == 0) {
      state.PauseTiming();
      device->ClearCalls();
      state.ResumeTiming();
    }
  }
  if (!sync) {
    (void)module.Sync();
  }
}

void BM_ModuleRunSync(benchmark::State& state) { Run(state, true); }
void BM_ModuleRunAsync(benchmark::State& state) { Run(state, false); }

BENCHMARK(BM_ModuleRunSync);
BENCHMARK(BM_ModuleRunAsync);

}  // namespace
