/*
 * Validates a launch's parameter words and collects the device addresses they refer to. The words
 * are a 64-byte header area followed by a FlatBuffer; Check tests both, and the accessors then
 * read the FlatBuffer without further checks, so words must pass Check before a ParamBlock is
 * used. ResolveArrays runs one ArrayReader per parameter group, which picks a read path by payload
 * type and appends the addresses to that group's vector. Addresses held in device memory are
 * fetched through Memory::Resolve, and the first failure fills the caller's fault and stops the
 * rest.
 */
#include "param_block.h"

#include <cstring>

#include "vorn_params_generated.h"
#include "vorn_sim/control.h"

namespace vorn::sim {
namespace {

constexpr uint16_t kHeaderMark = 0xCDAB;
constexpr uint16_t kHeaderAreaBytes = 64;
// 64 / 8 = 8 words, so the FlatBuffer starts at words[8] and keeps the vector's 8-byte alignment.
constexpr size_t kHeaderAreaWords = kHeaderAreaBytes / sizeof(uint64_t);
constexpr uint16_t kChecksumMask = 0xEFFF;

// Follows offsets in the buffer without verifying them, so it relies on Check having succeeded.
const binary::Params* RootOf(const std::vector<uint64_t>& words) {
  return binary::GetParams(reinterpret_cast<const uint8_t*>(words.data() + kHeaderAreaWords));
}

uint16_t Checksum(const std::vector<uint64_t>& words) {
  uint64_t sum = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data() + kHeaderAreaWords);
  const size_t size = (words.size() - kHeaderAreaWords) * sizeof(uint64_t);
  for (size_t i = 0; i < size; ++i) sum += bytes[i];
  // The mask clears bit 12 after the sum is cut to 16 bits: a byte sum of 0x11005 becomes 0x1005,
  // then 0x0005. The header area, which holds the stored checksum, is left out of the sum.
  return static_cast<uint16_t>(sum & 0xFFFF) & kChecksumMask;
}

// A descriptor as it lies in device memory (little-endian bytes).
binary::BlobDesc DescFromWord(uint64_t word) {
  return binary::BlobDesc(static_cast<uint8_t>(word), static_cast<binary::MemRegion>(word >> 8),
                          static_cast<uint16_t>(word >> 16), static_cast<uint16_t>(word >> 32),
                          static_cast<uint16_t>(word >> 48));
}

// Reads the addresses of one parameter group from wherever the block keeps them.
class ArrayReader {
 public:
  // Keeps references and pointers to its arguments, so it must not outlive them; ResolveArrays
  // uses each reader as a temporary.
  ArrayReader(const Memory& memory, const FaultSite& site, const char* name, DeviceFault* fault)
      : memory_(memory), site_(site), name_(name), fault_(fault) {}

  bool Read(const binary::ParamBlock* block, std::vector<uint64_t>* out) {
    // An absent group is valid and adds nothing to the output.
    if (block == nullptr) return true;
    switch (block->payload_type()) {
      case binary::Payload_U64Array: return ReadInline(block->payload_as_U64Array(), out);
      case binary::Payload_PointerBlob: return ReadBlob(block->payload_as_PointerBlob(), out);
      case binary::Payload_MultiPointerBlob:
        return ReadMulti(block->payload_as_MultiPointerBlob(), out);
      case binary::Payload_HugePointerBlob:
        return ReadHuge(block->payload_as_HugePointerBlob(), out);
      default: break;
    }
    return Error(std::string("payload ") + binary::EnumNamePayload(block->payload_type()) +
                 " not supported");
  }

 private:
  // Returns false so that callers can record the fault and leave in one statement.
  bool Error(const std::string& message) {
    *fault_ = CheckFault(site_, VORNSIM_TILE_ERROR_PARAMS, std::string(name_) + ": " + message);
    return false;
  }

  bool CheckDesc(const binary::BlobDesc* desc) {
    if (desc == nullptr) return Error("no array descriptor");
    if (desc->mem_region() != binary::MemRegion_GM) return Error("memory region not supported");
    // Each element is itself a 64-bit address, so no other width can be copied into the output.
    if (desc->elem_size() != sizeof(uint64_t)) return Error("element size not supported");
    return true;
  }

  bool ReadWords(uint64_t address, uint64_t count, std::vector<uint64_t>* out) {
    // Without this, a count of 2^61 would wrap to 0 bytes and resolve as an empty span, while the
    // resize below still asked for 2^61 elements.
    if (count > UINT64_MAX / sizeof(uint64_t)) return Error("array too large");
    const uint64_t bytes = count * sizeof(uint64_t);
    // Resolving before the resize means the output grows only by a count that a live allocation
    // really holds. An empty array still needs an address that resolves.
    const Access access = memory_.Resolve(address, bytes, AddressForm::kAny);
    if (!access.ok()) {
      *fault_ = AccessFault(site_, address, bytes, access.error, std::string(name_) + " array");
      return false;
    }
    // Appending rather than overwriting lets the multi and huge forms join several arrays in
    // order.
    const size_t start = out->size();
    out->resize(start + count);
    // An empty vector may have a null data pointer, which memcpy must not be given even for 0
    // bytes.
    if (bytes != 0) std::memcpy(out->data() + start, access.data, bytes);
    return true;
  }

  bool ReadInline(const binary::U64Array* array, std::vector<uint64_t>* out) {
    if (array == nullptr || array->data() == nullptr) return Error("inline array without data");
    if (!CheckDesc(array->desc())) return false;
    // The values sit in the parameter block itself, so device memory is not touched.
    out->insert(out->end(), array->data()->begin(), array->data()->end());
    return true;
  }

  bool ReadBlob(const binary::PointerBlob* blob, std::vector<uint64_t>* out) {
    if (blob == nullptr) return Error("pointer blob missing");
    return CheckDesc(blob->desc()) && ReadWords(blob->addr(), blob->count(), out);
  }

  bool ReadMulti(const binary::MultiPointerBlob* blob, std::vector<uint64_t>* out) {
    if (blob == nullptr || blob->addrs() == nullptr || blob->counts() == nullptr ||
        blob->descs() == nullptr) {
      return Error("multi-pointer blob incomplete");
    }
    const auto size = blob->addrs()->size();
    // One index walks all three vectors, so a shorter one would be read past its end.
    if (blob->counts()->size() != size || blob->descs()->size() != size) {
      return Error("multi-pointer blob vectors differ in length");
    }
    // Counts of 2 and 3 give five addresses, the first array's two leading. If a later array
    // fails, those already appended stay in the output.
    for (flatbuffers::uoffset_t i = 0; i < size; ++i) {
      if (!CheckDesc(blob->descs()->Get(i)) ||
          !ReadWords(blob->addrs()->Get(i), blob->counts()->Get(i), out)) {
        return false;
      }
    }
    return true;
  }

  bool ReadHuge(const binary::HugePointerBlob* blob, std::vector<uint64_t>* out) {
    if (blob == nullptr || blob->count() == 0) return Error("huge pointer blob without entries");
    const uint64_t count = blob->count();
    std::vector<uint64_t> addrs, counts, descs;
    // Two levels of indirection: the tables of addresses, counts and descriptors lie in device
    // memory too, one word per entry, and are fetched before the arrays they describe.
    if (!ReadWords(blob->addrs_addr(), count, &addrs) ||
        !ReadWords(blob->counts_addr(), count, &counts) ||
        !ReadWords(blob->descs_addr(), count, &descs)) {
      return false;
    }
    static_assert(sizeof(binary::BlobDesc) == sizeof(uint64_t), "one descriptor per word");
    for (uint64_t i = 0; i < count; ++i) {
      // These descriptors come from device memory, which Check never saw, so they are unpacked and
      // tested here.
      const binary::BlobDesc desc = DescFromWord(descs[i]);
      if (!CheckDesc(&desc) || !ReadWords(addrs[i], counts[i], out)) return false;
    }
    return true;
  }

  const Memory& memory_;
  const FaultSite& site_;
  const char* name_;
  DeviceFault* fault_;
};

}  // namespace

bool ParamBlock::Check(const std::vector<uint64_t>& words, std::string* error) {
  // Must come first: the header copy needs a full word, and the subtraction below would wrap for
  // fewer than 8 words. Nine words is the smallest size accepted.
  if (words.size() <= kHeaderAreaWords) {
    *error = "parameter words shorter than the header area and a FlatBuffer";
    return false;
  }
  uint16_t header[4];
  std::memcpy(header, words.data(), sizeof(header));
  const size_t flatbuffer_words = words.size() - kHeaderAreaWords;
  if (header[0] != kHeaderMark) {
    *error = "header mark missing";
    return false;
  }
  if (header[1] != kHeaderAreaBytes) {
    *error = "header area size is not 64";
    return false;
  }
  // The header field has 16 bits, so the count is compared modulo 65536.
  if (header[2] != static_cast<uint16_t>(flatbuffer_words)) {
    *error = "header length does not match the word count";
    return false;
  }
  if (header[3] != Checksum(words)) {
    *error = "checksum mismatch";
    return false;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data() + kHeaderAreaWords);
  // Covers the structure of the buffer only; device addresses stored in it are checked when
  // ReadWords resolves them.
  flatbuffers::Verifier verifier(bytes, flatbuffer_words * sizeof(uint64_t));
  if (!binary::VerifyParamsBuffer(verifier)) {
    *error = "not a valid QZVA FlatBuffer";
    return false;
  }
  return true;
}

ParamBlock::ParamBlock(std::vector<uint64_t> words) : words_(std::move(words)) {}

int64_t ParamBlock::rounds() const {
  // The config table is optional; without it both this and schd_info give 0.
  const binary::ParamConfig* config = RootOf(words_)->config();
  return config != nullptr ? config->rounds() : 0;
}

uint64_t ParamBlock::schd_info() const {
  const binary::ParamConfig* config = RootOf(words_)->config();
  return config != nullptr ? config->schd_info() : 0;
}

bool ParamBlock::ResolveArrays(const Memory& memory, const FaultSite& site, Arrays* arrays,
                               DeviceFault* fault) const {
  const binary::Params* root = RootOf(words_);
  // && stops at the first group that fails, so the fault describes that group and later ones are
  // not read. The vectors are appended to, not cleared, and may be partly filled on failure.
  return ArrayReader(memory, site, "in_out", fault).Read(root->in_out(), &arrays->in_out) &&
         ArrayReader(memory, site, "weights", fault).Read(root->weights(), &arrays->weights) &&
         ArrayReader(memory, site, "workspaces", fault)
             .Read(root->workspaces(), &arrays->workspaces);
}

}  // namespace vorn::sim
