/*
 * Builds and maintains one parameter block of 64-bit words: an optional external head, the header,
 * then a FlatBuffer. Init must come first; it creates the block and, for the pointer arrays, pairs
 * of host and device buffers kept in buf_map_ under their device address. Callers edit a host copy
 * through GetHostData, which marks it dirty. Serialize then refreshes the checksum and copies the
 * dirty arrays to the device.
 */
#include "vorn_params.h"

#include <cstring>

#include "vorn_check.h"

namespace vorn::binary {
namespace {

constexpr size_t kInitialBuilderSize = 1024;
// Bit 12 is masked out, so a computed checksum never equals kUnsetChecksum. A byte sum of 0x11234
// becomes 0x0234.
constexpr uint64_t kChecksumMask = 0xEFFF;
constexpr uint16_t kUnsetChecksum = 0xFFFF;

// The fields are widened before they are shifted, because shifting a promoted 16-bit value by 32
// or 48 would be undefined.
uint64_t HeaderWord(uint16_t mark, uint16_t header_bytes, uint16_t words, uint16_t checksum) {
  return uint64_t{mark} | uint64_t{header_bytes} << 16 | uint64_t{words} << 32 |
         uint64_t{checksum} << 48;
}

}  // namespace

BinaryParams::BinaryParams(ParamAllocFunc alloc_func, bool has_external_head)
    : has_external_head_(has_external_head),
      param_offset_(kHeaderWords + (has_external_head ? external_head_size : 0)),
      alloc_func_(std::move(alloc_func)) {}

Status BinaryParams::Init(uint64_t in_out_count, bool /*is_pack_inout*/, uint64_t workspace_count,
                          uint64_t weight_count) {
  builder_ = std::make_unique<flatbuffers::FlatBufferBuilder>(kInitialBuilderSize);
  // The backend rewrites rounds and schd_info in place, which needs them present.
  builder_->ForceDefaults(true);
  const BlobDesc desc(0, MemRegion_GM, sizeof(uint64_t), 0, 0);

  const auto in_out = BuildPointerBlob(in_out_count, desc);
  VORN_CHECK_OK(in_out.GetStatus());
  const auto workspaces = BuildU64Array(workspace_count, desc);
  VORN_CHECK_OK(workspaces.GetStatus());
  const auto weights = BuildPointerBlob(weight_count, desc);
  VORN_CHECK_OK(weights.GetStatus());
  const auto config = BuildConfig(1, 0, 0, {});
  VORN_CHECK_OK(config.GetStatus());
  VORN_CHECK_OK(
      BuildParams(in_out.Value(), workspaces.Value(), weights.Value(), 0, 0, config.Value()));

  const uint64_t bytes = builder_->GetSize();
  // Rounds up to whole words: 100 bytes take 13 words, and the zeros from assign fill the last 4
  // bytes.
  const uint64_t words = (bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  param_offset_ = kHeaderWords + (has_external_head_ ? external_head_size : 0);
  param_buf_.assign(param_offset_ + words, 0);
  std::memcpy(param_buf_.data() + param_offset_, builder_->GetBufferPointer(), bytes);
  // params_ and header_ point into param_buf_, so they are set after the assign, and resizing the
  // buffer later would leave them dangling.
  params_ = GetMutableParams(param_buf_.data() + param_offset_);
  VORN_CHECK_ERR(params_, INVALID_ARGUMENT);

  header_ = param_buf_.data() + (has_external_head_ ? external_head_size : 0);
  *header_ = HeaderWord(kHeaderMark, kHeaderBytes, static_cast<uint16_t>(words), kUnsetChecksum);
  if (has_external_head_) {
    param_buf_[1] = words + kHeaderWords;
  }
  return OK;
}

Status BinaryParams::UpdateHeader() {
  // Before Init the buffer is empty, and the call ends here.
  VORN_CHECK_ERR(param_buf_.size() >= param_offset_ && header_ != nullptr, INVALID_ARGUMENT);
  const auto* first = reinterpret_cast<const uint8_t*>(param_buf_.data() + param_offset_);
  const auto* last = reinterpret_cast<const uint8_t*>(param_buf_.data() + param_buf_.size());
  uint64_t sum = 0;
  for (const uint8_t* byte = first; byte != last; ++byte) {
    sum += *byte;
  }
  const uint64_t checksum = sum & kChecksumMask;
  *header_ = (*header_ & ~(uint64_t{0xFFFF} << 48)) | checksum << 48;
  return OK;
}

Status BinaryParams::Serialize() {
  VORN_CHECK_OK(UpdateHeader());
  for (auto& [address, array] : buf_map_) {
    if (!array.dirty) {
      continue;
    }
    // A failed copy keeps the mark, so the next run copies the array again.
    VORN_CHECK_OK(array.host.CopyTo(array.device));
    array.dirty = false;
  }
  return OK;
}

// Sets the mark when the pointer is handed out, as writes through it go unnoticed. Serialize
// clears the mark, so fetch the pointer again before writing anew. Only the exact start address of
// an array is found, not one inside it.
template <typename T>
T* BinaryParams::GetHostData(uint64_t address) {
  const auto iter = buf_map_.find(address);
  VORN_CHECK_ERR(iter != buf_map_.end(), nullptr, "no parameter array at", address);
  iter->second.dirty = true;
  return static_cast<T*>(iter->second.host.Data());
}

// The template body is visible in this file only, so another element type needs its own line here.
template BlobDesc* BinaryParams::GetHostData<BlobDesc>(uint64_t);
template uint8_t* BinaryParams::GetHostData<uint8_t>(uint64_t);
template uint64_t* BinaryParams::GetHostData<uint64_t>(uint64_t);

Status BinaryParams::AllocDevBuffer(uint64_t size, MemRegion region, uint64_t* device_address) {
  Buffer host = Buffer::CreateHostBuffer(size);
  VORN_CHECK_OK(host.GetInitStatus());
  if (size > 0) {
    std::memset(host.Data(), 0, size);
  }
  Buffer device;
  VORN_CHECK_OK(alloc_func_(region, size, device, device_address));
  // The mark starts false, so Serialize skips the array until GetHostData has been called for it.
  buf_map_[*device_address] = DeviceArray{device, host, false};
  return OK;
}

}  // namespace vorn::binary
