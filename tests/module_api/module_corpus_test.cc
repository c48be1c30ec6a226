// Every model the writer makes, cut short at many lengths and with bytes
// flipped, either loads or fails with a status; a model that loads also runs
// and hands out its outputs. None of it may crash, hang, trip a sanitizer or
// misuse the device. The inputs kept under regressions/ (findings of the
// fuzz target and edge cases) are replayed the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "vorn/vorn_module.h"

// A model may ask for more host memory than the machine has. Under
// AddressSanitizer such allocations fail as they would there instead of
// ending the test (ASAN_OPTIONS may still override this).
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=2048";
}

namespace vorn::testing {
namespace {

// What Module::LoadModel may answer for bytes from outside.
const std::set<Status> kLoadResults = {OK, INVALID_ARGUMENT, ERR_UNDEFINED, UNSUPPORTED};

class ModuleCorpusTest : public ::testing::Test {
 protected:
  void SetUp() override { device_ = RegisterModuleBackend<IdleLocalBackend>(); }

  // Loads `bytes`; a loaded module is run and its outputs are read.
  void Exercise(const std::vector<uint8_t>& bytes, const std::string& what) {
    const ModelBytes aligned(bytes);
    Module module;
    const Status status = module.LoadModel(aligned.data(), aligned.size());
    ++loads_;
    if (kLoadResults.count(status) == 0) {
      ADD_FAILURE() << what << ": status " << status;
    }
    if (status == OK) {
      ++loaded_;
      EXPECT_TRUE(module) << what;
      (void)module.Run(true);
      ReadOutputs(module);
    } else {
      EXPECT_FALSE(module) << what;
    }
    module = Module();
    const std::vector<std::string> violations = device_->TakeViolations();
    if (!violations.empty()) {
      ADD_FAILURE() << what << ": " << violations.front();
    }
  }

  // Host copies of every output that fits the device.
  static void ReadOutputs(Module& module) {
    for (uint64_t i = 0; i < module.GetOutputNum(); ++i) {
      const std::string name = module.GetOutputName(static_cast<int>(i));
      if (module.GetOutputInfo(name).MemSize() <= BoundedFakeDevice::kMemoryBytes) {
        (void)module.GetOutput(name);
      }
    }
  }

  // Prefixes: every length up to 256, then about 256 more across the rest.
  void Truncations(const std::vector<uint8_t>& bytes, const std::string& name) {
    const size_t step = std::max<size_t>(1, bytes.size() / 256);
    for (size_t len = 0; len < bytes.size(); len += len < 256 ? 1 : step) {
      Exercise(std::vector<uint8_t>(bytes.begin(), bytes.begin() + len),
               name + " cut at " + std::to_string(len));
    }
  }

  // Each of the first 512 bytes and 512 spread over the rest, each once
  // inverted and once with its low bit flipped.
  void Flips(const std::vector<uint8_t>& bytes, const std::string& name) {
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (size_t i = 0; i < 1024 && i < 2 * bytes.size(); ++i) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const size_t pos = i < 512 ? i % bytes.size() : (state >> 17) % bytes.size();
      for (const uint8_t mask : {uint8_t{0xFF}, uint8_t{0x01}}) {
        std::vector<uint8_t> flipped = bytes;
        flipped[pos] ^= mask;
        Exercise(flipped, name + " byte " + std::to_string(pos) + " ^ " + std::to_string(mask));
      }
    }
  }

  std::shared_ptr<FakeDevice> device_;
  size_t loads_ = 0;
  size_t loaded_ = 0;
};

TEST_F(ModuleCorpusTest, EveryWriterModelCutShort) {
  for (const std::string& name : SampleNames()) {
    Truncations(BuildSample(name).Bytes(), name);
  }
  Truncations(BuildSampleContainer().Bytes(), "container");
  EXPECT_GT(loads_, 1000u);
}

TEST_F(ModuleCorpusTest, EveryWriterModelWithFlippedBytes) {
  for (const std::string& name : SampleNames()) {
    const std::vector<uint8_t> bytes = BuildSample(name).Bytes();
    Exercise(bytes, name);
    Flips(bytes, name);
  }
  Flips(BuildSampleContainer().Bytes(), "container");
  EXPECT_GT(loaded_, SampleNames().size()) << "flips in unread bytes still load";
}

TEST_F(ModuleCorpusTest, KeptRegressionInputs) {
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VORN_MODULE_REGRESSIONS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    Exercise(bytes, entry.path().filename().string());
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace vorn::testing
