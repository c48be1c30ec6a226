/*
 * Turns a parameter block back into a flat list of segments whose host pointers can be written.
 * ParsePayload picks a parser by payload type; inline arrays resolve to memory inside param_buf_,
 * the pointer kinds to host copies in buf_map_ through AppendDeviceSegment and HostRange. Sizes
 * and addresses are checked against the memory held before a segment is added. Looking up a device
 * array marks it dirty, so the next Serialize copies it.
 */
#include "vorn_check.h"
#include "vorn_log.h"
#include "vorn_params.h"

namespace vorn::binary {
namespace {

// False means the product overflowed; `product` then holds the wrapped value and must not be used.
bool Multiply(uint64_t a, uint64_t b, uint64_t* product) {
  return !__builtin_mul_overflow(a, b, product);
}

}  // namespace

// Returns a pointer to a member, so the next call replaces what an earlier result shows. After a
// failure the view may hold the segments parsed so far and still carry the previous type.
Result<HostParamView*> BinaryParams::GetHostParamBuffer(const ParamBlock* block) {
  const Status ret = ParsePayload(block, host_view_);
  VORN_CHECK_OK(ret);
  // The block can be read here because ParsePayload has already rejected null.
  host_view_.type = block->payload_type();
  return &host_view_;
}

Status BinaryParams::ParsePayload(const ParamBlock* block, HostParamView& view) {
  VORN_CHECK_ERR(block, INVALID_ARGUMENT);
  view.blocks.clear();
  switch (block->payload_type()) {
    case Payload_U64Array: return ParseU64Array(block->payload_as_U64Array(), view);
    case Payload_PointerBlob: return ParsePointerBlob(block->payload_as_PointerBlob(), view);
    case Payload_MultiPointerBlob:
      return ParseMultiPointerBlob(block->payload_as_MultiPointerBlob(), view);
    case Payload_HugePointerBlob:
      return ParseHugePointerBlob(block->payload_as_HugePointerBlob(), view);
    default:
      VORN_LOG_TAG(kError, PARAMS)
          << "Not Support paylod " << EnumNamePayload(block->payload_type());
      return UNSUPPORTED;
  }
}

Status BinaryParams::ParseU64Array(const U64Array* table, HostParamView& view) {
  VORN_CHECK_ERR(table && table->data() && table->desc(), INVALID_ARGUMENT);
  const auto* first = reinterpret_cast<const uint8_t*>(table->data()->data());
  const auto* begin = reinterpret_cast<const uint8_t*>(param_buf_.data());
  const uint64_t byte_size = uint64_t{table->data()->size()} * sizeof(uint64_t);
  // The segment's host pointer writes into the block, so the array must be ours.
  VORN_CHECK_ERR(
      first >= begin && first + byte_size <= begin + param_buf_.size() * sizeof(uint64_t),
      INVALID_ARGUMENT, "the inline array lies outside this parameter block");
  HostParamSegment segment;
  segment.kind = HostParamSegment::kInline;
  segment.desc = *table->desc();
  segment.mem_region = segment.desc.mem_region();
  // Counts 64-bit words, not elements of `desc`; for the device kinds the size is the block's own
  // count.
  segment.size = table->data()->size();
  segment.byte_size = byte_size;
  // Writes through this pointer change the block itself and set no dirty mark, so the checksum is
  // stale until UpdateHeader runs.
  segment.host = const_cast<uint8_t*>(first);
  view.blocks.push_back(segment);
  return OK;
}

Status BinaryParams::ParsePointerBlob(const PointerBlob* table, HostParamView& view) {
  VORN_CHECK_ERR(table && table->desc(), INVALID_ARGUMENT);
  return AppendDeviceSegment(HostParamSegment::kPointerBlob, *table->desc(), table->addr(),
                             table->count(), view);
}

Status BinaryParams::ParseMultiPointerBlob(const MultiPointerBlob* table, HostParamView& view) {
  VORN_CHECK_ERR(table && table->addrs() && table->counts() && table->descs(), INVALID_ARGUMENT);
  const uint32_t count = table->addrs()->size();
  // The three lists run in parallel, entry i of each describing one array, so unequal lengths
  // would read past the shorter one.
  VORN_CHECK_ERR(table->counts()->size() == count && table->descs()->size() == count,
                 INVALID_ARGUMENT);
  for (uint32_t i = 0; i < count; ++i) {
    VORN_CHECK_OK(AppendDeviceSegment(HostParamSegment::kMultiPointer, *table->descs()->Get(i),
                                      table->addrs()->Get(i), table->counts()->Get(i), view));
  }
  return OK;
}

Status BinaryParams::ParseHugePointerBlob(const HugePointerBlob* table, HostParamView& view) {
  VORN_CHECK_ERR(table && table->count() > 0, INVALID_ARGUMENT);
  const uint64_t count = table->count();
  uint64_t word_bytes = 0;
  uint64_t desc_bytes = 0;
  // A count of 2^61 times 8 bytes would wrap to 0 and pass the range checks, so overflow is
  // refused first.
  VORN_CHECK_ERR(Multiply(count, sizeof(uint64_t), &word_bytes) &&
                     Multiply(count, sizeof(BlobDesc), &desc_bytes),
                 INVALID_ARGUMENT);
  // Here the lists themselves lie in device arrays, and their host copies are read. These three
  // arrays are marked dirty as well, besides the ones they point to.
  const auto* addrs = reinterpret_cast<const uint64_t*>(HostRange(table->addrs_addr(), word_bytes));
  const auto* counts =
      reinterpret_cast<const uint64_t*>(HostRange(table->counts_addr(), word_bytes));
  const auto* descs = reinterpret_cast<const BlobDesc*>(HostRange(table->descs_addr(), desc_bytes));
  VORN_CHECK_ERR(addrs && counts && descs, INVALID_ARGUMENT);
  for (uint64_t i = 0; i < count; ++i) {
    VORN_CHECK_OK(
        AppendDeviceSegment(HostParamSegment::kHugePointer, descs[i], addrs[i], counts[i], view));
  }
  return OK;
}

Status BinaryParams::AppendDeviceSegment(uint32_t kind, const BlobDesc& desc, uint64_t address,
                                         uint64_t count, HostParamView& view) {
  HostParamSegment segment;
  segment.kind = kind;
  segment.desc = desc;
  segment.mem_region = desc.mem_region();
  segment.addr = address;
  segment.size = count;
  VORN_CHECK_ERR(Multiply(count, desc.elem_size(), &segment.byte_size), INVALID_ARGUMENT);
  segment.host = HostRange(address, segment.byte_size);
  // The segment joins the view only after its address and size have been confirmed, so the view
  // holds no entry without host memory.
  VORN_CHECK_ERR(segment.host, INVALID_ARGUMENT);
  view.blocks.push_back(segment);
  return OK;
}

// `address` must be the start of a known array, and `byte_size` may be smaller than the array but
// not larger: 24 bytes described over 16 held gives null. The dirty mark is set even then.
uint8_t* BinaryParams::HostRange(uint64_t address, uint64_t byte_size) {
  uint8_t* host = GetHostData<uint8_t>(address);
  if (host == nullptr) {
    return nullptr;
  }
  // The lookup above has found the entry, so at() does not throw.
  const uint64_t held = buf_map_.at(address).host.Size();
  VORN_CHECK_ERR(byte_size <= held, nullptr, "the array at", address, "holds", held,
                 "bytes, the block describes", byte_size);
  return host;
}

}  // namespace vorn::binary
