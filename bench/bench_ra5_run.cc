// The fixed cost of a run on the first chip family: Module::Run with sync of
// the "noop" sample (4 inputs, 4 outputs, 8 weights, 2 workspaces, a kernel
// that does nothing) on the simulator, beside a raw vsa_kernel_launch and
// vsa_stream_synchronize of the same kernel with the same parameter words.
// The difference is the library's own time per run (goal: under 5 us).
// Log gates other than errors are closed.

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/ra5/vorn_ra5_backend.h"
#include "backend/ra5/vorn_ra5_loader.h"
#include "vorn/vorn_module.h"
#include "vorn_sim/control.h"
#include "vorn_tools/model_writer.h"
#include "vorn_tools/sample_models.h"

namespace {

using Clock = std::chrono::steady_clock;

// The arguments of one recorded launch, replayed on a stream of our own.
struct RawLaunch {
  void* stream = nullptr;
  uint64_t kernel = 0;
  uint64_t size = 0;
  std::vector<uint64_t> words;
  int64_t core_num = 0;
  int64_t tile_num = 0;
};

class Ra5RunSetup {
 public:
  static Ra5RunSetup& Get() {
    static Ra5RunSetup setup;
    return setup;
  }

  Ra5RunSetup(const Ra5RunSetup&) = delete;
  Ra5RunSetup& operator=(const Ra5RunSetup&) = delete;
  ~Ra5RunSetup() {
    if (raw_.stream != nullptr) {
      static_cast<void>(vorn::binary::ra5::GetRa5VsaDevice()->DestroyStream(raw_.stream));
    }
    if (sim_ != nullptr) {
      dlclose(sim_);
    }
  }

  const std::string& error() const { return error_; }
  vorn::Module& module() { return module_; }

  vorn::Status RunModule() { return module_.Run(true); }

  bool RunRaw() {
    const auto& api = vorn::binary::ra5::Ra5VsaApi::Global();
    return api->_vsa_kernel_launch(raw_.stream, raw_.kernel, raw_.size, raw_.words.data(),
                                   raw_.words.size(), nullptr, 0, raw_.core_num, raw_.tile_num,
                                   VSA_LAUNCH_CONFIG_REUSE) == VSA_SUCCESS &&
           api->_vsa_stream_synchronize(raw_.stream) == VSA_SUCCESS;
  }

 private:
  Ra5RunSetup() {
    setenv("ZRTL_PLATFORM", "ISIM", 1);
    setenv("VORN_RUNTIME_PATH", VORN_SIM_LIBRARY_DIR, 1);
    setenv("VORN_LOG_LEVEL", "1", 1);
    unsetenv("VORN_LOG_TAGS");
    // Keeps the simulator's call log small: only the set-up is recorded.
    setenv("VORNSIM_CALL_LOG_LIMIT", "100000", 1);
    error_ = Load();
    if (error_.empty()) {
      error_ = RecordLaunch();
    }
  }

  std::string Load() {
    vorn::tools::ModelPlan plan;
    std::vector<uint8_t> bytes;
    if (vorn::tools::MakeSampleModel("noop", &plan) != vorn::OK ||
        vorn::tools::BuildModel(plan, &bytes) != vorn::OK) {
      return "cannot write the noop sample";
    }
    model_.resize(bytes.size() / sizeof(uint64_t) + 1);
    std::memcpy(model_.data(), bytes.data(), bytes.size());
    module_ = vorn::Module::LoadFromMem(model_.data(), bytes.size());
    if (module_.GetInitStatus() != vorn::OK) {
      return "cannot load the noop sample on the simulator";
    }
    return module_.Run(true) == vorn::OK ? std::string() : "the first run failed";
  }

  // The module's last launch, from the simulator's call log.
  std::string RecordLaunch() {
    const std::string path = std::string(VORN_SIM_LIBRARY_DIR) + "/" + VORN_SIM_LIBRARY_FILE;
    sim_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (sim_ == nullptr) {
      return "cannot open the simulator's control functions";
    }
    auto call_log_size =
        reinterpret_cast<vornsim_call_log_size_fn>(dlsym(sim_, "vornsim_call_log_size"));
    auto get_call = reinterpret_cast<vornsim_get_call_fn>(dlsym(sim_, "vornsim_get_call"));
    auto get_params =
        reinterpret_cast<vornsim_get_launch_params_fn>(dlsym(sim_, "vornsim_get_launch_params"));
    if (call_log_size == nullptr || get_call == nullptr || get_params == nullptr) {
      return "the simulator lacks its control functions";
    }
    for (uint64_t i = call_log_size(); i-- > 0;) {
      vornsim_call_record_t call{};
      if (get_call(i, &call) != VSA_SUCCESS ||
          std::strcmp(call.function, "vsa_kernel_launch") != 0) {
        continue;
      }
      raw_.kernel = call.args[1];
      raw_.size = call.args[2];
      raw_.core_num = static_cast<int64_t>(call.args[7]);
      raw_.tile_num = static_cast<int64_t>(call.args[8]);
      raw_.words.resize(call.args[4]);
      uint64_t count = 0;
      if (get_params(i, raw_.words.data(), raw_.words.size(), &count) != VSA_SUCCESS ||
          count != raw_.words.size()) {
        return "cannot read the launch's parameter words";
      }
      const auto& device = vorn::binary::ra5::GetRa5VsaDevice();
      if (device == nullptr || device->CreateStream(&raw_.stream, 0) != vorn::OK) {
        return "cannot create a raw stream";
      }
      return RunRaw() ? std::string() : "the raw launch failed";
    }
    return "the module launched nothing";
  }

  std::vector<uint64_t> model_;
  vorn::Module module_;
  RawLaunch raw_;
  void* sim_ = nullptr;
  std::string error_;
};

// The shared setup, or null with the benchmark skipped when it failed.
Ra5RunSetup* ReadySetup(benchmark::State& state) {
  Ra5RunSetup& setup = Ra5RunSetup::Get();
  if (!setup.error().empty()) {
    state.SkipWithError(setup.error().c_str());
    return nullptr;
  }
  return &setup;
}

void BM_ModuleRunSync(benchmark::State& state) {
  Ra5RunSetup* setup = ReadySetup(state);
  if (setup == nullptr) {
    return;
  }
  for (auto _ : state) {
    if (setup->RunModule() != vorn::OK) {
      state.SkipWithError("Module::Run failed");
      break;
    }
  }
}
BENCHMARK(BM_ModuleRunSync);

void BM_RawLaunchSync(benchmark::State& state) {
  Ra5RunSetup* setup = ReadySetup(state);
  if (setup == nullptr) {
    return;
  }
  for (auto _ : state) {
    if (!setup->RunRaw()) {
      state.SkipWithError("the raw launch failed");
      break;
    }
  }
}
BENCHMARK(BM_RawLaunchSync);

// Both in turn, so that they see the same machine state; the counters give
// the mean of each and their difference, the library's own time per run.
void BM_LibraryOwnTimePerRun(benchmark::State& state) {
  Ra5RunSetup* setup = ReadySetup(state);
  if (setup == nullptr) {
    return;
  }
  Clock::duration module_time{}, raw_time{};
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const bool module_ok = setup->RunModule() == vorn::OK;
    const Clock::time_point middle = Clock::now();
    const bool raw_ok = setup->RunRaw();
    raw_time += Clock::now() - middle;
    module_time += middle - start;
    if (!module_ok || !raw_ok) {
      state.SkipWithError("a run failed");
      break;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const double module_us = std::chrono::duration<double, std::micro>(module_time).count() / runs;
  const double raw_us = std::chrono::duration<double, std::micro>(raw_time).count() / runs;
  state.counters["module_us"] = module_us;
  state.counters["raw_us"] = raw_us;
  state.counters["library_us"] = module_us - raw_us;
}
BENCHMARK(BM_LibraryOwnTimePerRun);

}  // namespace
