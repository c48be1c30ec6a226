/*
 * Plays the part of a driver and its kernel on top of FakeDevice. LaunchKernel passes the
 * parameter words through three stages, each of which returns an empty string or the reason for
 * refusal: CheckWords validates the layout, ReadBlock follows the block's addresses into device
 * memory, and Compute does the arithmetic. The order matters, because ReadBlock may follow offsets
 * in the block only after CheckWords has verified it, and Compute uses the address arrays
 * ReadBlock filled. Refused launches are kept in `launches` too.
 */
#include "fake_local_backend.h"

#include <flatbuffers/flatbuffers.h>

#include "fake_backend.h"
#include "vorn_params_generated.h"

namespace vorn::testing {

namespace {

constexpr size_t kHeadWords = 2;
constexpr size_t kFlatBufferWord = 10;

// Field 0 is the lowest 16 bits. For 0x000000140040CDAB, fields 0 to 3 are 0xCDAB, 64, 20 and 0.
uint16_t HeaderField(uint64_t header, int field) {
  return static_cast<uint16_t>(header >> (16 * field));
}

// Adds up the bytes from word 10 to the end, leaving out the header that holds the result. The
// mask drops bit 12 as well as everything above bit 15, so a sum of 0x11234 gives 0x0234. Needs at
// least 10 words, or the subtraction wraps.
uint16_t Checksum(const std::vector<uint64_t>& params) {
  uint64_t sum = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(params.data() + kFlatBufferWord);
  for (size_t i = 0; i < (params.size() - kFlatBufferWord) * sizeof(uint64_t); ++i) {
    sum += bytes[i];
  }
  return static_cast<uint16_t>(sum & 0xEFFF);
}

const void* AsPointer(uint64_t address) { return reinterpret_cast<const void*>(address); }

// `count` words of device memory at `address`.
bool ReadWords(FakeDevice& device, uint64_t address, uint64_t count, std::vector<uint64_t>& out) {
  out.resize(count);
  // A count of 0 succeeds without touching the device, so an empty array may carry any address.
  return count == 0 || device.Read(AsPointer(address), out.data(), count * sizeof(uint64_t));
}

const binary::PointerBlob* Blob(const binary::ParamBlock* block) {
  // Null stands both for an absent block and for a payload of another union type; ReadBlock treats
  // either as no array.
  return block != nullptr ? block->payload_as_PointerBlob() : nullptr;
}

}  // namespace

Status FakeLocalBackend::InitKernel(const binary::KernelSections& kernels) {
  kernel_count = kernels.size();
  return init_kernel_result;
}

Status FakeLocalBackend::LaunchKernel(const std::vector<uint64_t>& params, void* stream) {
  launch_error = CheckWords(params);
  // DevApi must give a FakeDevice, as RegisterFakeLocalBackend arranges, because the result is
  // dereferenced once the words pass.
  auto device = std::dynamic_pointer_cast<FakeDevice>(DevApi());
  FakeLaunch launch;
  launch.words = params;
  launch.stream = stream;
  if (launch_error.empty()) {
    launch_error = ReadBlock(*device, launch);
  }
  // A preset launch_result other than OK skips the computation, so output 0 stays unchanged, but
  // bad words still take precedence and give ERR_KERNEL.
  if (launch_error.empty() && launch_result == Status::OK) {
    launch_error = Compute(*device, launch);
  }
  launches.push_back(launch);
  if (!launch_error.empty()) {
    return Status::ERR_KERNEL;
  }
  return launch_result;
}

std::string FakeLocalBackend::CheckWords(const std::vector<uint64_t>& params) const {
  if (params.size() <= kFlatBufferWord) {
    return "fewer than 11 words";
  }
  const uint64_t flatbuffer_words = params.size() - kFlatBufferWord;
  // Word 1 counts everything after the two head words: eight header words plus the block. With 30
  // words in all, the block has 20 and word 1 must be 28.
  if (params[0] != 0 || params[1] != flatbuffer_words + 8) {
    return "wrong external head";
  }
  const uint64_t header = params[kHeadWords];
  if (HeaderField(header, 0) != 0xCDAB || HeaderField(header, 1) != 64 ||
      HeaderField(header, 2) != static_cast<uint16_t>(flatbuffer_words)) {
    return "wrong header word";
  }
  if (HeaderField(header, 3) != Checksum(params)) {
    return "wrong checksum";
  }
  for (size_t word = kHeadWords + 1; word < kFlatBufferWord; ++word) {
    if (params[word] != 0) {
      return "header area not zero";
    }
  }
  const auto* buffer = reinterpret_cast<const uint8_t*>(params.data() + kFlatBufferWord);
  if (!flatbuffers::BufferHasIdentifier(buffer, binary::ParamsIdentifier())) {
    return "no QZVA at word 10";
  }
  // The verifier checks that offsets stay within the given size, which is what lets ReadBlock use
  // the generated accessors.
  flatbuffers::Verifier verifier(buffer, flatbuffer_words * sizeof(uint64_t));
  if (!binary::VerifyParamsBuffer(verifier)) {
    return "the block does not verify";
  }
  return std::string();
}

std::string FakeLocalBackend::ReadBlock(FakeDevice& device, FakeLaunch& launch) const {
  // `params` points into launch.words, so that vector must not change while the block is being
  // read.
  const binary::Params& params = *binary::GetParams(launch.words.data() + kFlatBufferWord);
  if (params.config() == nullptr) {
    return "no config";
  }
  launch.rounds = params.config()->rounds();
  launch.schd_info = params.config()->schd_info();
  const binary::PointerBlob* in_out = Blob(params.in_out());
  if (in_out != nullptr && !ReadWords(device, in_out->addr(), in_out->count(), launch.in_out)) {
    return "in_out array not on the device";
  }
  const binary::PointerBlob* weights = Blob(params.weights());
  if (weights != nullptr && !ReadWords(device, weights->addr(), weights->count(), launch.weights)) {
    return "weight array not on the device";
  }
  const binary::U64Array* workspaces =
      params.workspaces() != nullptr ? params.workspaces()->payload_as_U64Array() : nullptr;
  if (workspaces != nullptr && workspaces->data() != nullptr) {
    launch.workspaces.assign(workspaces->data()->begin(), workspaces->data()->end());
  }
  for (const uint64_t workspace : launch.workspaces) {
    // Only the start address of each workspace is checked, as the block's list carries no sizes.
    if (!device.Owns(AsPointer(workspace))) {
      return "workspace not on the device";
    }
  }
  if (launch.schd_info != 0) {
    char head[8] = {};
    if (!device.Read(AsPointer(launch.schd_info), head, sizeof(head))) {
      return "schedule block not on the device";
    }
    // A FlatBuffer starts with a 4-byte root offset followed by its 4-character file identifier.
    launch.schd_identifier.assign(head + 4, 4);
  }
  return std::string();
}

std::string FakeLocalBackend::Compute(FakeDevice& device, const FakeLaunch& launch) const {
  const size_t inputs = GetInputsInfo().size();
  // in_out lists the inputs first and then the outputs, so output 0 sits at index `inputs`; with
  // two inputs the array needs at least three entries.
  if (inputs == 0 || GetOutputsInfo().empty() || launch.in_out.size() <= inputs) {
    return "the kernel needs an input and an output";
  }
  const uint64_t bytes = GetOutputsInfo(0).Size();
  std::vector<float> sum(bytes / sizeof(float), 0.0F);
  std::vector<float> values(sum.size());
  for (const uint64_t weight : launch.weights) {
    if (!device.Read(AsPointer(weight), values.data(), bytes)) {
      return "a weight is not on the device";
    }
    for (size_t j = 0; j < sum.size(); ++j) {
      sum[j] += values[j];
    }
  }
  if (!device.Read(AsPointer(launch.in_out[0]), values.data(), bytes)) {
    return "input 0 is not on the device";
  }
  for (size_t j = 0; j < sum.size(); ++j) {
    // With 3 rounds, weights 0.5 and 1.0 and an input of 2.0, the element becomes 2.0 + 3 * 1.5 =
    // 6.5.
    values[j] += static_cast<float>(launch.rounds) * sum[j];
  }
  // The only write comes after every read has succeeded, so a failed launch leaves the output as
  // it was.
  if (!device.Write(AsPointer(launch.in_out[inputs]), values.data(), bytes)) {
    return "output 0 is not on the device";
  }
  return std::string();
}

std::shared_ptr<FakeDevice> RegisterFakeLocalBackend(const std::string& name,
                                                     const std::string& alias, int64_t device_num,
                                                     int64_t core_num) {
  auto device = std::make_shared<FakeDevice>(device_num);
  RegisterFakeBackendOver<FakeLocalBackend>(device, name, alias, core_num);
  return device;
}

}  // namespace vorn::testing
