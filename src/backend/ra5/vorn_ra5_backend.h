#pragma once

// The first chip family's backend: the model's kernel images are uploaded
// once, every entry kernel is launched through the vsa driver on each run.
// Registered as "Ra5VsaBackend" with the alias "ra5".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/vorn_local_backend.h"
#include "vorn/vorn_buffer.h"

namespace vorn::binary::ra5 {

class Ra5VsaBackend : public LocalBackendBase {
 public:
  Ra5VsaBackend();
  ~Ra5VsaBackend() override;

  // Waits for the stream, reporting a device fault as the device decodes it,
  // then yields the stream.
  Status SyncDone(void* stream) override;
  // Uploads every PROGBITS section of every kernel image to reserved memory;
  // sections named after the model or "kernel_entry" are the entry kernels.
  Status InitKernel(const KernelSections& kernels) override;
  // Launches every entry kernel in upload order: config 3 the first time a
  // set of cores runs a kernel of this backend, 1 afterwards.
  Status LaunchKernel(const std::vector<uint64_t>& params, void* stream) override;

 private:
  // 1 when every core that will run the launch ran one of this backend's
  // kernels before, else 3; records the cores.
  uint32_t LaunchConfig(void* stream);
  Status UploadSection(const std::string& name, const std::vector<uint8_t>& kernel_data);

  std::map<std::string, Buffer> kernel_bufs_;
  std::vector<std::pair<uint64_t, uint64_t>> kernel_vec_;
  uint32_t loaded_core_mask_ = 0;
  // Buffers displaced from kernel_bufs_ by a later section of the same name;
  // an entry kernel among them is still launched.
  std::vector<Buffer> shadowed_kernel_bufs_;
};

BackendBase* CreateRa5VsaBackend();

// The process's one first-family device interface, made at the first call.
// A construction that throws is logged and gives an empty pointer; the next
// call tries again.
std::shared_ptr<DeviceBase>& GetRa5VsaDevice();

}  // namespace vorn::binary::ra5
