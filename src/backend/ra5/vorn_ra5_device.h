#pragma once

// The first chip family's device interface over the vsa driver: discovery of
// the devices, memory in the drm and reserved pools, copies, streams, and the
// decoding of device faults at synchronisation. One object serves the
// process; after construction it is only read, so it takes no lock.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>

#include "vorn_backend.h"
#include "vorn_vsa_api.h"

namespace vorn::binary::ra5 {

class Ra5VsaDevice : public DeviceBase {
 public:
  // Opens every device the driver reports; a driver that fails leaves fewer
  // devices or none.
  Ra5VsaDevice();
  ~Ra5VsaDevice() override;

  Status InitDevice();
  // The driver handle of `device_id`, null when there is no such device.
  void* GetHandle(int device_id);

  // "reserved" allocates from the reserved pool, every other type from drm
  // memory; a pool that cannot serve is retried once in the other one.
  Status CreateBuffer(std::unique_ptr<BufferContainer>& container, uint64_t size, int device_id,
                      const std::string& buf_type) override;
  int64_t GetDeviceNum() override;
  // A size of 0 copies the whole buffer; offset plus size must lie inside it.
  Status DeviceToHost(Buffer& buf, void* host, uint64_t offset, int64_t size, void* stream,
                      bool sync) override;
  using DeviceBase::HostToDevice;
  Status HostToDevice(const void* host, Buffer& buf, uint64_t offset, int64_t size, void* stream,
                      bool sync) override;
  // Both ranges must lie inside their buffers.
  Status DeviceToDevice(Buffer& src, Buffer& dst, uint64_t src_off, uint64_t dst_off, int64_t size,
                        void* stream, bool sync) override;
  // The buffer's address with its top byte cleared, plus `offset`; kernels
  // address memory this way, host-side copies use the address unchanged.
  uint64_t GetPhysicalAddr(Buffer& buf, int64_t offset) override;
  Status CreateStream(void** stream, int device_id) override;
  Status DestroyStream(void* stream) override;
  // OK, or the status of the device fault the driver reports, with the
  // device's diagnostic records written to the log.
  Status SynchronizeStream(void* stream) override;
  Status YieldStream(void* stream) override;
  bool IsValidDevice(int device_id) override;

  // Decoders of the raw words of a module's error record. Each writes its
  // lines to `os` and returns true, or logs a failed check and returns false
  // when `len` words are too few for its record.
  struct LoadError {
    struct RegConflict {
      uint32_t flags;  // bit 2: conflict
      uint32_t reserved0[3];
      uint32_t src_addr;
      uint16_t dst_addr;
      uint16_t reserved1;
      uint16_t dst_shape0;
      uint16_t src_shape2;   // bits 0-11
      uint32_t strides0;     // bits 0-11 source, bits 12-27 destination
      uint32_t src_stride1;  // bits 0-23
      uint32_t src_shape01;  // bits 0-16 and 17-27
      uint32_t dst_shape12;  // bits 0-11 and 12-23
      uint16_t dst_stride1;
      uint16_t reserved2;
    };
    static bool GetErrorString(std::ostream& os, const uint32_t* data, uint32_t len);
  };
  struct PuError {
    struct RegConflict {
      uint32_t flags;  // bits 0-3: size w, size h, tile stride w, tile stride h
      uint32_t reserved;
    };
    static bool GetErrorString(std::ostream& os, const uint32_t* data, uint32_t len);
  };
  struct SramError {
    struct RegConflict {
      uint8_t rw_conflict_cnt[4];
      uint32_t reserved;
      uint32_t bank_mask[4];
      uint8_t bank_conflict_cnt[32];
    };
    static bool GetErrorString(std::ostream& os, const uint32_t* data, uint32_t len);
  };

  // One tile's context among the 16 that the driver reports after a fault.
  struct DataDLM {
    uint8_t data[VSA_TILE_CONTEXT_SIZE];

    uint64_t error_code() const;
    // The tile record `offset` bytes into `context`, or null after a failed
    // check when the record does not lie whole inside the context.
    static const uint8_t* GetCtx(const DataDLM& context);
  };

 private:
  // Diagnostic steps of SynchronizeStream: they log what the driver reports
  // and their own failures, and leave the synchronisation's status alone.
  Status get_module_data(uint32_t count, void* stream);
  Status get_kernel_info(void* stream);

  std::unordered_map<int, std::shared_ptr<void>> device_handles_;
};

}  // namespace vorn::binary::ra5
