#pragma once

// The kernel parameter block: a 64-byte header area followed by a "QZVA"
// FlatBuffer, kept on the host as 64-bit words. The pointer arrays it names
// live in device buffers with host copies here; a host copy handed out is
// copied to the device at the next Serialize.

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn/vorn_status.h"
#include "vorn_params_generated.h"

namespace vorn::binary {

// A status and, when it is OK, a value.
template <typename T>
class Result {
 public:
  Result(Status status) : status_(status) {}  // NOLINT: a failure converts implicitly
  Result(T value) : status_(OK), value_(std::move(value)) {}  // NOLINT: so does a value
  Status GetStatus() const { return status_; }
  const T& Value() const { return value_; }
  T& Value() { return value_; }

 private:
  Status status_;
  T value_{};
};

// One contiguous array the block describes.
struct HostParamSegment {
  enum Kind : uint32_t { kInline = 0, kPointerBlob = 1, kMultiPointer = 2, kHugePointer = 3 };

  uint32_t kind = kInline;
  BlobDesc desc;
  uint8_t mem_region = 0;
  // Device address; 0 for an inline array.
  uint64_t addr = 0;
  // Elements.
  uint64_t size = 0;
  uint64_t byte_size = 0;
  // The host copy; for an inline array the array inside the block itself.
  uint8_t* host = nullptr;
};

struct HostParamView {
  uint8_t type = Payload_NONE;
  std::vector<HostParamSegment> blocks;
};

// Allocates device memory for one pointer array: fills the buffer and the
// address kernels use for it.
using ParamAllocFunc =
    std::function<Status(MemRegion region, uint64_t size, Buffer& device, uint64_t* address)>;

class BinaryParams {
 public:
  // Words in front of the header that only the second family's kernels see.
  static constexpr uint64_t external_head_size = 2;
  static constexpr uint64_t kHeaderWords = 8;
  static constexpr uint16_t kHeaderMark = 0xCDAB;
  static constexpr uint16_t kHeaderBytes = 64;

  BinaryParams(ParamAllocFunc alloc_func, bool has_external_head);
  virtual ~BinaryParams() = default;
  BinaryParams(const BinaryParams&) = delete;
  BinaryParams& operator=(const BinaryParams&) = delete;

  // Builds the block: an in/out and a weight pointer array in device memory,
  // the workspace addresses inline, rounds 1 and no schedule block. A count of
  // 0 leaves its field absent. `is_pack_inout` does not change the block.
  virtual Status Init(uint64_t in_out_count, bool is_pack_inout, uint64_t workspace_count,
                      uint64_t weight_count);
  // Refreshes the checksum over the FlatBuffer words.
  Status UpdateHeader();
  // UpdateHeader, then copies every host array handed out since the last
  // copy to its device buffer.
  Status Serialize();

  // The segments of one block of this parameter block, in `host_view_`.
  Result<HostParamView*> GetHostParamBuffer(const ParamBlock* block);
  // The host copy of the device array at `address`, marked for copying; null
  // (with an error line) for an address this block did not allocate.
  template <typename T>
  T* GetHostData(uint64_t address);

  std::vector<uint64_t>& param_buf() { return param_buf_; }
  const std::vector<uint64_t>& param_buf() const { return param_buf_; }
  Params* params() { return params_; }
  uint64_t param_offset() const { return param_offset_; }
  bool has_external_head() const { return has_external_head_; }

 protected:
  Status AllocDevBuffer(uint64_t size, MemRegion region, uint64_t* device_address);
  Result<flatbuffers::Offset<ParamBlock>> BuildPointerBlob(uint64_t count, const BlobDesc& desc);
  Result<flatbuffers::Offset<ParamBlock>> BuildU64Array(uint64_t count, const BlobDesc& desc);
  Result<flatbuffers::Offset<ParamConfig>> BuildConfig(
      int64_t rounds, int64_t field_6, uint64_t schd_info,
      const std::vector<flatbuffers::Offset<OpaqueTable>>& offsets);
  Status BuildParams(flatbuffers::Offset<ParamBlock> in_out,
                     flatbuffers::Offset<ParamBlock> workspaces,
                     flatbuffers::Offset<ParamBlock> weights,
                     flatbuffers::Offset<OpaqueTable> field_12,
                     flatbuffers::Offset<OpaqueTable> field_14,
                     flatbuffers::Offset<ParamConfig> config);

 private:
  struct DeviceArray {
    Buffer device;
    Buffer host;
    bool dirty = false;
  };

  Status ParsePayload(const ParamBlock* block, HostParamView& view);
  Status ParseU64Array(const U64Array* table, HostParamView& view);
  Status ParsePointerBlob(const PointerBlob* table, HostParamView& view);
  Status ParseMultiPointerBlob(const MultiPointerBlob* table, HostParamView& view);
  Status ParseHugePointerBlob(const HugePointerBlob* table, HostParamView& view);
  // A segment over the device array at `address`, whose host copy must hold
  // `count` elements of `desc`.
  Status AppendDeviceSegment(uint32_t kind, const BlobDesc& desc, uint64_t address, uint64_t count,
                             HostParamView& view);
  // The host copy of `address` when it holds at least `byte_size` bytes.
  uint8_t* HostRange(uint64_t address, uint64_t byte_size);

  std::vector<uint64_t> param_buf_;
  uint64_t* header_ = nullptr;
  Params* params_ = nullptr;
  bool has_external_head_;
  uint64_t param_offset_;
  ParamAllocFunc alloc_func_;
  std::unordered_map<uint64_t, DeviceArray> buf_map_;
  std::unique_ptr<flatbuffers::FlatBufferBuilder> builder_;
  HostParamView host_view_;
};

extern template BlobDesc* BinaryParams::GetHostData<BlobDesc>(uint64_t);
extern template uint8_t* BinaryParams::GetHostData<uint8_t>(uint64_t);
extern template uint64_t* BinaryParams::GetHostData<uint64_t>(uint64_t);

}  // namespace vorn::binary
