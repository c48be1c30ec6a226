#pragma once

// A kernel-launching backend for tests: the library's LocalBackendBase with a
// "kernel" that runs on the fake device. Its launch checks the parameter words
// the way a driver reads them and then computes, through the device addresses
// it finds there,
//
//   output 0 = input 0 + rounds * (weight 0 + weight 1 + ...)
//
// element-wise in FLOAT32, where every weight holds as many elements as
// output 0. It writes nothing and fails with ERR_KERNEL when a word is wrong,
// recording why in launch_error.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/vorn_local_backend.h"
#include "fake_device.h"

namespace vorn::testing {

inline constexpr const char* kFakeLocalBackendName = "FakeLocalBackend";
inline constexpr const char* kFakeLocalBackendAlias = "fake_local";

// What one launch found in its parameter words.
struct FakeLaunch {
  std::vector<uint64_t> words;
  void* stream = nullptr;
  int64_t rounds = 0;
  std::vector<uint64_t> in_out;      // read back from the device array
  std::vector<uint64_t> weights;     // read back from the device array
  std::vector<uint64_t> workspaces;  // inline in the block
  uint64_t schd_info = 0;
  // The file identifier of the block at schd_info ("" when schd_info is 0).
  std::string schd_identifier;
};

class FakeLocalBackend : public binary::LocalBackendBase {
 public:
  Status InitKernel(const binary::KernelSections& kernels) override;
  Status LaunchKernel(const std::vector<uint64_t>& params, void* stream) override;

  using LocalBackendBase::binary_params_;
  using LocalBackendBase::compatibility_version_;
  using LocalBackendBase::core_mask_;
  using LocalBackendBase::for_benchmark_;
  using LocalBackendBase::inout_buf_;
  using LocalBackendBase::inout_host_;
  using LocalBackendBase::is_pack_inout_;
  using LocalBackendBase::weight_buf_;
  using LocalBackendBase::weight_host_;

  // InitKernel and LaunchKernel report these (the launch after its checks).
  Status init_kernel_result = Status::OK;
  Status launch_result = Status::OK;
  // Kernel sections InitKernel was given; -1 before it ran.
  int64_t kernel_count = -1;
  std::vector<FakeLaunch> launches;
  std::string launch_error;

 private:
  // The reason the words are refused, or "" when they are right.
  std::string CheckWords(const std::vector<uint64_t>& params) const;
  // Fills the arrays of `launch` from the block and the device.
  std::string ReadBlock(FakeDevice& device, FakeLaunch& launch) const;
  std::string Compute(FakeDevice& device, const FakeLaunch& launch) const;
};

// Registers FakeLocalBackend under `name` (and `alias` unless empty) with a
// new FakeDevice and FakeWeightManager, like RegisterFakeBackend.
std::shared_ptr<FakeDevice> RegisterFakeLocalBackend(
    const std::string& name = kFakeLocalBackendName,
    const std::string& alias = kFakeLocalBackendAlias, int64_t device_num = 2,
    int64_t core_num = 4);

}  // namespace vorn::testing
