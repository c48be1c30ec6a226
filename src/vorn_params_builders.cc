/*
 * Adds the parts of the parameter FlatBuffer to builder_ from the leaves up: blocks and config
 * first, then BuildParams ties their offsets to the root and finishes the buffer. FlatBuffers
 * forbids nested construction, so a child is complete before its parent begins. The methods answer
 * UNINITIALIZED until Init has created builder_, and the offsets they return have a meaning only
 * within that builder.
 */
#include <limits>

#include "vorn_check.h"
#include "vorn_params.h"

namespace vorn::binary {
namespace {

// Far below what one FlatBuffer can hold, far above any model's array.
constexpr uint64_t kMaxArrayBytes = uint64_t{1} << 30;

// Bytes of `count` elements of `desc`, false when they overflow or exceed
// what one block may carry.
bool ArrayBytes(uint64_t count, const BlobDesc& desc, uint64_t* bytes) {
  const uint64_t elem_size = desc.elem_size();
  // Dividing the limit keeps the product below from overflowing: with 8-byte elements, counts up
  // to 134217728 pass. The zero test guards the division.
  if (elem_size != 0 && count > kMaxArrayBytes / elem_size) {
    return false;
  }
  *bytes = count * elem_size;
  return true;
}

}  // namespace

Result<flatbuffers::Offset<ParamBlock>> BinaryParams::BuildPointerBlob(uint64_t count,
                                                                       const BlobDesc& desc) {
  VORN_CHECK_ERR(builder_.operator bool(), UNINITIALIZED);
  if (count == 0) {
    // FlatBuffers omits a field whose offset is null, so an empty array takes neither a block nor
    // a device buffer.
    return flatbuffers::Offset<ParamBlock>();
  }
  uint64_t byte_size = 0;
  VORN_CHECK_ERR(ArrayBytes(count, desc, &byte_size), INVALID_ARGUMENT, count,
                 "elements too many for a pointer array");
  uint64_t phy_addr = 0;
  VORN_CHECK_OK(AllocDevBuffer(byte_size, desc.mem_region(), &phy_addr));
  // The block holds the device address, not the data. The same address is the key in buf_map_ that
  // leads back to the host copy.
  const auto blob = CreatePointerBlob(*builder_, phy_addr, count, &desc);
  return CreateParamBlock(*builder_, Payload_PointerBlob, blob.Union());
}

Result<flatbuffers::Offset<ParamBlock>> BinaryParams::BuildU64Array(uint64_t count,
                                                                    const BlobDesc& desc) {
  VORN_CHECK_ERR(builder_.operator bool(), UNINITIALIZED);
  if (count == 0) {
    return flatbuffers::Offset<ParamBlock>();
  }
  uint64_t byte_size = 0;
  VORN_CHECK_ERR(ArrayBytes(count, desc, &byte_size), INVALID_ARGUMENT, count,
                 "elements too many for an inline array");
  // Counts in whole words: 3 elements of 4 bytes make 12 bytes and take 2 words. These data lie
  // inside the FlatBuffer and get no entry in buf_map_.
  const std::vector<uint64_t> zeros((byte_size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  const auto data = builder_->CreateVector(zeros);
  const auto array = CreateU64Array(*builder_, data, &desc);
  return CreateParamBlock(*builder_, Payload_U64Array, array.Union());
}

Result<flatbuffers::Offset<ParamConfig>> BinaryParams::BuildConfig(
    int64_t rounds, int64_t field_6, uint64_t schd_info,
    const std::vector<flatbuffers::Offset<OpaqueTable>>& offsets) {
  VORN_CHECK_ERR(builder_.operator bool(), UNINITIALIZED);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<OpaqueTable>>> field_10;
  if (!offsets.empty()) {
    field_10 = builder_->CreateVector(offsets);
  }
  return CreateParamConfig(*builder_, rounds, field_6, schd_info, field_10);
}

Status BinaryParams::BuildParams(flatbuffers::Offset<ParamBlock> in_out,
                                 flatbuffers::Offset<ParamBlock> workspaces,
                                 flatbuffers::Offset<ParamBlock> weights,
                                 flatbuffers::Offset<OpaqueTable> field_12,
                                 flatbuffers::Offset<OpaqueTable> field_14,
                                 flatbuffers::Offset<ParamConfig> config) {
  VORN_CHECK_ERR(builder_.operator bool(), UNINITIALIZED);
  // CreateParams takes config before field_12 and field_14, unlike the parameter list of this
  // method.
  const auto root =
      CreateParams(*builder_, in_out, workspaces, weights, config, field_12, field_14);
  // Init may fetch the buffer pointer only after this call.
  FinishParamsBuffer(*builder_, root);
  return OK;
}

}  // namespace vorn::binary
