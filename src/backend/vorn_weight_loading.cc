/*
 * Puts a model's weights on the device and builds the list of their addresses. LoadWeights first
 * locates each weight in the model's bytes, then has the weight manager find or reserve device
 * memory, copies just what was newly reserved, and finally uploads the address list. All the lists
 * share one index, the weight's position in the model, and weight_host_ keeps the addresses in
 * that order for InitParams. A guard object takes the new records back if a step fails after the
 * reservation.
 */
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/vorn_local_backend.h"
#include "vorn_binary.h"
#include "vorn_check.h"
#include "vorn_dump.h"
#include "vorn_log.h"
#include "vorn_mmap.h"
#include "vorn_profiler.h"
#include "vorn_raw_data.h"
#include "vorn_weight_manager.h"

namespace vorn::binary {

namespace {

// Marks a weight whose bytes the model does not carry. It is tested before the offset is used, as
// no real area could contain it.
constexpr uint64_t kStrippedOffset = ~0ULL;
// Offsets in a section of this kind count from the start of the model's raw_data; in other loaded
// sections they count from the section's own data.
constexpr int32_t kRawDataKind = 3;
constexpr int32_t kNotUploadedKind = 4;
// CheckAndAlloc rounds each new weight's size up to a multiple of this, so a weight of 100 bytes
// takes 128 and the next one starts 128 bytes further on.
constexpr uint64_t kAlignment = 64;

// One weight of the model in weight order: its header and where its bytes
// are (null for a stripped weight and for one of size 0).
struct WeightSource {
  const DataHeader* header = nullptr;
  const uint8_t* bytes = nullptr;
  bool in_raw_data = false;

  bool Stripped() const { return header->offset() == kStrippedOffset; }
};

std::string HexDigits(uint64_t value) {
  std::ostringstream os;
  os << std::hex << value;
  return os.str();
}

uint64_t Address(const void* pointer) { return reinterpret_cast<uint64_t>(pointer); }

// The bytes of a weight inside an area of `area_size` bytes at `area`; false
// when they do not lie wholly inside it.
bool Place(const DataHeader& header, const uint8_t* area, uint64_t area_size,
           const uint8_t*& bytes) {
  // A weight of size 0 is accepted at whatever offset it states, and its pointer stays null.
  if (header.size() == 0) {
    return true;
  }
  // Written as a subtraction because offset plus size could wrap around. The offset test comes
  // first so that the subtraction cannot wrap either: in an area of 100 bytes, offset 80 leaves
  // 20, and a size of 30 is refused.
  if (area == nullptr || header.offset() > area_size ||
      header.size() > area_size - header.offset()) {
    return false;
  }
  bytes = area + header.offset();
  return true;
}

// Every weight is placed before anything is reserved, so a model whose
// headers point outside its bytes is refused without a trace in the weight
// manager.
Status LocateWeights(const ModelManager& model, std::vector<WeightSource>& weights,
                     RawDataSpan& raw) {
  const Model& table = *model.GetModel();
  VORN_CHECK_ERR(ResolveRawData(model.GetData(), model.GetSize(), &table, Model::VT_RAW_DATA, &raw),
                 UNINITIALIZED, "the model's raw_data is malformed");
  if (table.weights() == nullptr) {
    return OK;
  }
  for (const DataSection* section : *table.weights()) {
    // Weights of a skipped section take no index, so those after it move up in the address list.
    if (section->kind() == kNotUploadedKind || section->headers() == nullptr) {
      continue;
    }
    const bool in_raw_data = section->kind() == kRawDataKind;
    // A section without data gets a null area of 0 bytes, in which only stripped and zero-size
    // weights are accepted.
    const uint8_t* area = in_raw_data                  ? raw.data
                          : section->data() != nullptr ? section->data()->data()
                                                       : nullptr;
    const uint64_t area_size = in_raw_data                  ? raw.size
                               : section->data() != nullptr ? section->data()->size()
                                                            : 0;
    for (const DataHeader* header : *section->headers()) {
      WeightSource weight{header, nullptr, in_raw_data};
      // The stripped test must come first, since Place would refuse the marker offset. The list's
      // size is this weight's index, as it is not yet appended.
      VORN_CHECK_ERR(weight.Stripped() || Place(*header, area, area_size, weight.bytes),
                     UNINITIALIZED, "weight", weights.size(), "of", header->size(),
                     "bytes at offset", header->offset(), "lies outside the",
                     in_raw_data ? "model's raw_data" : "section's data", "of", area_size, "bytes");
      weights.push_back(weight);
    }
  }
  return OK;
}

// A stripped weight can only take the address of one already on the device.
Status CheckStripped(const std::vector<WeightSource>& weights, const std::vector<bool>& is_alloc) {
  for (size_t i = 0; i < weights.size(); ++i) {
    if (!weights[i].Stripped()) {
      continue;
    }
    const DataHeader& header = *weights[i].header;
    // A true flag means the manager had no record of this hash and size and has just reserved
    // empty memory. A stripped weight that repeats an earlier one of the same model has a false
    // flag and shares that one's address.
    if (is_alloc[i]) {
      VORN_LOG(kError) << "Stripped weight has no pre-loaded data (hash=0x"
                       << HexDigits(header.hash()) << ", size=" << header.size() << "). "
                       << "A stripped model must be loaded AFTER the complete model that "
                          "contains these weights. "
                       << "Current load order is incorrect.";
      return UNINITIALIZED;
    }
    VORN_LOG(kDebug) << "Using shared weight from WeightManager (hash=" << std::hex << header.hash()
                     << std::dec << ", size=" << header.size() << ")";
  }
  return OK;
}

// Withdraws the records that a load reserved unless it got to the end, so
// that no later model takes an address whose bytes were never copied.
class Reservation {
 public:
  // The lists are held by reference, so they must outlive this object and keep their contents
  // until it is destroyed.
  Reservation(::vorn::WeightManagerBase& manager, const std::vector<WeightKey>& keys,
              const std::vector<uint64_t>& addresses, const std::vector<bool>& is_alloc)
      : manager_(manager), keys_(keys), addresses_(addresses), is_alloc_(is_alloc) {}
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  ~Reservation() {
    if (!kept_) {
      manager_.WithdrawWeights(keys_, addresses_, is_alloc_);
    }
  }
  void Keep() { kept_ = true; }

 private:
  ::vorn::WeightManagerBase& manager_;
  const std::vector<WeightKey>& keys_;
  const std::vector<uint64_t>& addresses_;
  const std::vector<bool>& is_alloc_;
  bool kept_ = false;
};

void RecordCopy(uint64_t bytes, int64_t start) {
  if (IsProfileSampling()) {
    RecordBandwidth("BufferCopy", "BufferCopy_H2D_" + SizeClassName(bytes), bytes, start);
  }
}

// Copies a weight that this load reserved; dumps every weight whose bytes
// this model carries.
Status UploadWeight(::vorn::WeightManagerBase& manager, size_t indx, const WeightSource& weight,
                    uint64_t address, bool reserved, bool lazy) {
  const uint64_t size = weight.header->size();
  // Such a weight was recorded by an earlier load, repeats one earlier in this list, or has size
  // 0.
  if (!reserved) {
    VORN_LOG_TAG(kInfo, Profile) << "Weight copy skipped (already allocated or reused): size="
                                 << size << " bytes, is_alloc=false";
  } else {
    const int64_t start = ReadPerformanceCounter();
    // The bytes are not null here: zero-size weights are never reserved, and CheckStripped has
    // refused any stripped weight that was.
    VORN_CHECK_ERR(manager.CopyToDev(weight.bytes, address, size), UNINITIALIZED, "weight", indx);
    // Done after the copy has been made, and just for raw_data, the one area whose address was
    // tested for lazy mapping.
    if (lazy && weight.in_raw_data) {
      MarkUnused(Address(weight.bytes), size);
    }
    RecordCopy(size, start);
    VORN_LOG_TAG(kInfo, Profile) << "Weight copy performed: size=" << size << " bytes";
  }
  DumpConfig& dump = DumpConfig::Instance();
  // A stripped weight has no bytes to dump. Skipped copies are still dumped, so the files do not
  // depend on what was loaded before.
  if (dump.DumpConstants() && !weight.Stripped()) {
    dump.DumpToFile("constant" + std::to_string(indx), weight.bytes, size);
  }
  return OK;
}

// The file is opened for appending, so several loads add up in it. The index matches the one in
// the names of the dumped weight files.
void AppendParamsText(const std::vector<uint64_t>& addresses) {
  std::ofstream out(DumpConfig::Instance().Directory() + "/params.txt", std::ios::app);
  for (size_t i = 0; i < addresses.size(); ++i) {
    out << "constant" << i << ": " << reinterpret_cast<const void*>(addresses[i]) << "\n";
  }
}

}  // namespace

Status LocalBackendBase::LoadWeights(const std::shared_ptr<ModelManager>& model) {
  RawDataSpan raw;
  std::vector<WeightSource> weights;
  VORN_CHECK_OK(LocateWeights(*model, weights, raw));
  std::vector<WeightKey> const_keys;
  std::vector<uint64_t> const_size;
  for (const WeightSource& weight : weights) {
    const_keys.emplace_back(std::string(), weight.header->hash());
    const_size.push_back(weight.header->size());
  }
  // An alias of the member, so the addresses filled in below are the ones that
  // UploadWeightAddresses and InitParams read later.
  std::vector<uint64_t>& phy_addr = weight_host_;
  std::vector<bool> is_alloc;
  // When this fails no weight has been recorded yet, so the guard is needed only from the next
  // statement on.
  VORN_CHECK_ERR(
      weight_manager_->CheckAndAlloc(const_keys, const_size, phy_addr, is_alloc, kAlignment),
      UNINITIALIZED);
  // Stands before CheckStripped because by then memory is already recorded for the new weights; a
  // refused stripped weight must withdraw those records too.
  Reservation reservation(*weight_manager_, const_keys, phy_addr, is_alloc);
  VORN_CHECK_OK(CheckStripped(weights, is_alloc));

  const bool lazy = raw.data != nullptr && IsLazyAddress(Address(raw.data));
  if (lazy) {
    VORN_LOG_TAG(kInfo, MMAP) << "Load Weight with lazy mode";
    // Given for the whole range before the first weight is read from it.
    AdviseRange(Address(raw.data), raw.size);
  } else {
    VORN_LOG_TAG(kInfo, MMAP) << "Load Weight with normal mode";
  }
  ScopedTimeProfile timed("Kernel", "Backend_CopyWeights_" + model_name_);
  for (size_t indx = 0; indx < weights.size(); ++indx) {
    VORN_CHECK_OK(
        UploadWeight(*weight_manager_, indx, weights[indx], phy_addr[indx], is_alloc[indx], lazy));
  }
  VORN_CHECK_OK(UploadWeightAddresses());
  // Only now is the load complete: a failure while uploading the address list still withdraws the
  // weights.
  reservation.Keep();
  if (DumpConfig::Instance().Enabled() && !phy_addr.empty()) {
    AppendParamsText(phy_addr);
  }
  return OK;
}

Status LocalBackendBase::UploadWeightAddresses() {
  // A model without weights needs no device array, and weight_buf_ is left as it was.
  if (weight_host_.empty()) {
    VORN_LOG_TAG(kInfo, Profile)
        << "Weight pointer array copy skipped: no physical addresses to copy";
    return OK;
  }
  const std::vector<uint64_t>& phy_addr = weight_host_;
  // One pointer-sized word per weight, duplicates included: three weights take 24 bytes with
  // 8-byte pointers.
  VORN_CHECK_ERR(DeviceBase::CreateBuffer(DevApi(), weight_buf_, phy_addr.size() * sizeof(void*),
                                          device_id(), "reserved") == vorn::Status::OK,
                 UNINITIALIZED);
  const int64_t start = ReadPerformanceCounter();
  VORN_CHECK_ERR(DevApi()->HostToDevice(phy_addr.data(), weight_buf_) == vorn::Status::OK,
                 UNINITIALIZED);
  RecordCopy(weight_buf_.Size(), start);
  VORN_LOG_TAG(kInfo, Profile) << "Weight pointer array copy performed: size=" << weight_buf_.Size()
                               << " bytes";
  return OK;
}

}  // namespace vorn::binary
