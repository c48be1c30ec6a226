#pragma once

// The backend the Module tests, the fuzz target and the run benchmark load
// their models on: the kernel-launching fake backend of the test support
// library, on a fake device with a real device's memory limit, and model
// bytes at the alignment the loader wants. Nothing here needs GoogleTest.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_device.h"
#include "fake_local_backend.h"
#include "vorn/vorn_status.h"

namespace vorn::testing {

inline constexpr const char* kModuleBackend = "ModuleTestBackend";
inline constexpr const char* kModuleBackendAlias = "module_test";

// The fake local backend, reachable from a test through the last one made.
class TrackedLocalBackend : public FakeLocalBackend {
 public:
  TrackedLocalBackend();
  ~TrackedLocalBackend() override;

  // The most recently constructed backend that still exists; null if none.
  static TrackedLocalBackend* Last();
};

// A fake device with as much memory as a real one: a larger allocation
// fails with RESOURCE_EXHAUSTED instead of taking the host's memory.
class BoundedFakeDevice : public FakeDevice {
 public:
  static constexpr uint64_t kMemoryBytes = 256ULL << 20;

  using FakeDevice::FakeDevice;
  Status CreateBuffer(std::unique_ptr<BufferContainer>& container, uint64_t size, int device_id,
                      const std::string& buf_type) override;
};

// A launch that does nothing at all: the fixed cost of the library's own
// work around it, and models whose tensors the fake kernel cannot compute.
class IdleLocalBackend : public TrackedLocalBackend {
 public:
  Status LaunchKernel(const std::vector<uint64_t>& params, void* stream) override;
};

// Registers `Backend` as kModuleBackend (alias kModuleBackendAlias) on a new
// BoundedFakeDevice, or as `name` without alias.
template <typename Backend = TrackedLocalBackend>
std::shared_ptr<FakeDevice> RegisterModuleBackend(const std::string& name = kModuleBackend,
                                                  int64_t device_num = 2, int64_t core_num = 3);
extern template std::shared_ptr<FakeDevice> RegisterModuleBackend<TrackedLocalBackend>(
    const std::string&, int64_t, int64_t);
extern template std::shared_ptr<FakeDevice> RegisterModuleBackend<IdleLocalBackend>(
    const std::string&, int64_t, int64_t);

// Model bytes at an 8-byte aligned address.
class ModelBytes {
 public:
  ModelBytes() = default;
  explicit ModelBytes(const std::vector<uint8_t>& bytes);

  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(words_.data()); }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }
  size_t size() const { return size_; }
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(data(), data() + size_); }

 private:
  std::vector<uint64_t> words_;
  size_t size_ = 0;
};

// The bytes of writer sample `name`, retargeted to kModuleBackendAlias.
Status BuildSampleBytes(const std::string& name, std::vector<uint8_t>* out, std::string* error);

}  // namespace vorn::testing
