/*
 * Opens the library, device and stream before a test, then turns a program and a ParamsPlan into a
 * launch on stream_. Launch uploads the program, BuildParams places the address arrays in device
 * memory and serialises the rest behind an eight-word header, and LaunchWords passes both on. Run
 * also synchronises, after which ErrorInfo, ModuleData and TileContexts fetch what the stream
 * recorded about an error. The uploads are synchronous copies on stream_, so preparing a launch
 * first waits for work already queued there.
 */
#pragma once

// Shared fixture of the simulator's own tests: the library opened as the
// runtime opens it, one device and one stream, and helpers that build the
// parameter words of a launch the way the runtime does.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "vorn_params_generated.h"
#include "vorn_sim/program_builder.h"

namespace vorn::test {

// How one parameter group reaches the kernel.
enum class ArrayForm { kAbsent, kPointerBlob, kInline, kMulti, kHuge };

// What BuildParams serialises: three groups of device addresses, and for each the form it takes.
// An empty group still yields a block with zero entries; only kAbsent leaves the block out.
struct ParamsPlan {
  // Inputs first, then outputs, in the order of the program's indices.
  std::vector<uint64_t> in_out;
  std::vector<uint64_t> weights;
  std::vector<uint64_t> workspaces;
  ArrayForm in_out_form = ArrayForm::kPointerBlob;
  ArrayForm weights_form = ArrayForm::kPointerBlob;
  ArrayForm workspaces_form = ArrayForm::kInline;
  int64_t rounds = 1;
  uint64_t schd_info = 0;
};

// A block with just these in_out addresses.
inline ParamsPlan InOut(std::vector<uint64_t> addresses) {
  ParamsPlan plan;
  plan.in_out = std::move(addresses);
  return plan;
}

struct LaunchArgs {
  int64_t core_num = 4;
  int64_t tile_num = 4;
  uint32_t config = VSA_LAUNCH_CONFIG_FIRST;
};

// Sum of the FlatBuffer words' bytes, as the header carries it.
inline uint16_t ParamChecksum(const std::vector<uint64_t>& words) {
  // Only the words after the eight-word header count. `words` must hold at least eight entries,
  // because the unsigned subtraction below would wrap otherwise.
  uint64_t sum = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data() + 8);
  for (size_t i = 0; i < (words.size() - 8) * 8; ++i) sum += bytes[i];
  return static_cast<uint16_t>(sum & 0xEFFF);
}

// Fills the first of the eight header words with four 16-bit values; the other seven are left
// alone. The third value is the length of the body in words, so 21 words in total give 13. Call it
// after the body is complete, since the checksum covers the body, and again after changing it.
inline void WriteParamHeader(std::vector<uint64_t>* words, uint16_t mark = 0xCDAB,
                             uint16_t area = 64) {
  const uint16_t header[4] = {mark, area, static_cast<uint16_t>(words->size() - 8),
                              ParamChecksum(*words)};
  std::memcpy(words->data(), header, sizeof(header));
}

class SimTest : public ::testing::Test {
 protected:
  // Settings the simulator reads at its start go here (setenv).
  virtual void Configure() {}

  void SetUp() override {
    // Has to come before Open, or the simulator would start without the settings.
    Configure();
    std::string error;
    lib_ = SimLibrary::Open(DefaultSimPaths().LibraryPath(), &error);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can rely on lib_,
    // device_ and stream_.
    ASSERT_NE(lib_, nullptr) << error;
    ASSERT_EQ(vsa().vsa_init(), VSA_SUCCESS);
    ASSERT_EQ(vsa().vsa_device_create(0, &device_), VSA_SUCCESS);
    ASSERT_EQ(vsa().vsa_stream_create(device_, &stream_), VSA_SUCCESS);
  }

  const VsaFunctions& vsa() const { return lib_->vsa(); }
  const SimControl& control() const { return lib_->control(); }

  uint64_t Alloc(uint64_t size, int pool = VSA_POOL_DRM, vsa_device_t device = nullptr) {
    void* pointer = nullptr;
    // Without an explicit device the fixture's own is used. A failed allocation is recorded as a
    // test failure, but the helper still returns the address, which is 0 if the call left the
    // pointer untouched.
    const vsa_error_t result =
        vsa().vsa_mem_alloc(device != nullptr ? device : device_, pool, size, &pointer);
    EXPECT_EQ(result, VSA_SUCCESS) << "allocating " << size << " bytes";
    return reinterpret_cast<uintptr_t>(pointer);
  }
  void Free(uint64_t address) {
    EXPECT_EQ(vsa().vsa_mem_free(reinterpret_cast<void*>(address)), VSA_SUCCESS);
  }

  template <typename T>
  uint64_t Upload(const std::vector<T>& values, int pool = VSA_POOL_DRM) {
    const uint64_t bytes = values.size() * sizeof(T);
    // An empty vector still gets a block of 8 bytes, so the caller has a real address to pass on;
    // the write then covers 0 bytes.
    const uint64_t address = Alloc(bytes == 0 ? 8 : bytes, pool);
    // Synchronous, so the data is on the device before this returns and callers may pass
    // temporaries.
    EXPECT_EQ(vsa().vsa_mem_write(stream_, address, VSA_SYNC, bytes, values.data()), VSA_SUCCESS);
    return address;
  }
  template <typename T>
  std::vector<T> Download(uint64_t address, size_t count) {
    std::vector<T> values(count);
    EXPECT_EQ(vsa().vsa_mem_read(stream_, address, VSA_SYNC, count * sizeof(T), values.data()),
              VSA_SUCCESS);
    return values;
  }

  // The parameter words from the header word on, with the arrays the block
  // points to placed in device memory.
  std::vector<uint64_t> BuildParams(const ParamsPlan& plan) {
    flatbuffers::FlatBufferBuilder fbb(1024);
    // Writes fields out even when they equal their schema default, which FlatBuffers would
    // otherwise omit.
    fbb.ForceDefaults(true);
    // The groups are finished before CreateParams starts, because FlatBuffers doesn't allow one
    // table to be built inside another.
    const auto in_out = Group(fbb, plan.in_out, plan.in_out_form);
    const auto workspaces = Group(fbb, plan.workspaces, plan.workspaces_form);
    const auto weights = Group(fbb, plan.weights, plan.weights_form);
    const auto config = binary::CreateParamConfig(fbb, plan.rounds, 0, plan.schd_info);
    binary::FinishParamsBuffer(
        fbb, binary::CreateParams(fbb, in_out, workspaces, weights, config, 0, 0));
    // The size is rounded up to whole words: 100 bytes take 13 words, 21 with the header. The zero
    // fill gives the padding a fixed value, which matters because the checksum includes it.
    std::vector<uint64_t> words(8 + (fbb.GetSize() + 7) / 8, 0);
    std::memcpy(words.data() + 8, fbb.GetBufferPointer(), fbb.GetSize());
    WriteParamHeader(&words);
    return words;
  }

  // The program into "reserved" memory; returns its kernel-view address.
  uint64_t UploadProgram(const std::vector<uint8_t>& program) {
    const uint64_t address = Upload(program, VSA_POOL_RESERVED);
    // Kept for Launch, which needs the size next to the address.
    program_bytes_ = program.size();
    // Clears the top 8 bits, so 0xAB00000000001000 becomes 0x1000.
    return address & 0x00FFFFFFFFFFFFFFull;
  }

  // Launches parameter words as they are, so a test can change the result of BuildParams first. It
  // only queues the kernel; errors during the run appear at the synchronisation.
  vsa_error_t LaunchWords(uint64_t kernel, uint64_t kernel_size, std::vector<uint64_t> words,
                          const LaunchArgs& args = {}) {
    return vsa().vsa_kernel_launch(stream_, kernel, kernel_size, words.data(), words.size(),
                                   nullptr, 0, args.core_num, args.tile_num, args.config);
  }

  vsa_error_t Launch(const vorn::sim::ProgramBuilder& program, const ParamsPlan& plan,
                     const LaunchArgs& args = {}) {
    // A statement of its own, because it sets program_bytes_ and the order in which call arguments
    // are evaluated is not fixed.
    const uint64_t kernel = UploadProgram(program.Build());
    return LaunchWords(kernel, program_bytes_, BuildParams(plan), args);
  }

  // Launch, then synchronise; the synchronisation's result.
  vsa_error_t Run(const vorn::sim::ProgramBuilder& program, const ParamsPlan& plan,
                  const LaunchArgs& args = {}) {
    const vsa_error_t launched = Launch(program, plan, args);
    EXPECT_EQ(launched, VSA_SUCCESS);
    // Nothing was queued, so the launch error is returned instead of the result of a
    // synchronisation.
    if (launched != VSA_SUCCESS) return launched;
    return vsa().vsa_stream_synchronize(stream_);
  }

  vsa_sync_error_info_t ErrorInfo() {
    vsa_sync_error_info_t info{};
    EXPECT_EQ(vsa().vsa_stream_sync_error_info(stream_, &info), VSA_SUCCESS);
    return info;
  }

  std::vector<vsa_module_data_t> ModuleData() {
    // The request carries just a type and a buffer pointer, so the buffer must be sized beforehand
    // from the count in ErrorInfo.
    std::vector<vsa_module_data_t> records(ErrorInfo().num_module_data);
    vsa_sync_error_request_t request{};
    request.request_type = VSA_REQUEST_MODULE_DATA;
    request.data.buffer = records.data();
    EXPECT_EQ(vsa().vsa_stream_sync_error_process(stream_, &request), VSA_SUCCESS);
    return records;
  }

  std::vector<uint8_t> TileContexts() {
    // Unlike the module data, this buffer has a constant size and needs no query first.
    std::vector<uint8_t> contexts(VSA_TILE_CONTEXTS_SIZE, 0);
    vsa_sync_error_request_t request{};
    request.request_type = VSA_REQUEST_TILE_CONTEXTS;
    request.data.buffer = contexts.data();
    EXPECT_EQ(vsa().vsa_stream_sync_error_process(stream_, &request), VSA_SUCCESS);
    return contexts;
  }

  std::unique_ptr<SimLibrary> lib_;
  vsa_device_t device_ = nullptr;
  vsa_stream_t stream_ = nullptr;
  // Size of the program uploaded last; each UploadProgram overwrites it.
  uint64_t program_bytes_ = 0;

 private:
  // The forms carry the same addresses and differ in how much sits in the FlatBuffer and how much
  // in device arrays that it points to.
  flatbuffers::Offset<binary::ParamBlock> Group(flatbuffers::FlatBufferBuilder& fbb,
                                                const std::vector<uint64_t>& addresses,
                                                ArrayForm form) {
    const binary::BlobDesc desc(0, binary::MemRegion_GM, 8, 0, 0);
    switch (form) {
      // A zero offset makes FlatBuffers leave the field out.
      case ArrayForm::kAbsent: return 0;
      case ArrayForm::kInline:
        return binary::CreateParamBlock(
            fbb, binary::Payload_U64Array,
            binary::CreateU64Array(fbb, fbb.CreateVector(addresses), &desc).Union());
      case ArrayForm::kPointerBlob:
        // The addresses go into one device array; the block holds only that array's address and
        // its length.
        return binary::CreateParamBlock(
            fbb, binary::Payload_PointerBlob,
            binary::CreatePointerBlob(fbb, Upload(addresses), addresses.size(), &desc).Union());
      case ArrayForm::kMulti: {
        // One device array per address.
        std::vector<uint64_t> arrays, counts(addresses.size(), 1);
        // Three addresses give three arrays of one entry each, with counts {1, 1, 1}.
        for (uint64_t address : addresses) arrays.push_back(Upload(std::vector<uint64_t>{address}));
        std::vector<binary::BlobDesc> descs(addresses.size(), desc);
        return binary::CreateParamBlock(
            fbb, binary::Payload_MultiPointerBlob,
            binary::CreateMultiPointerBlobDirect(fbb, &arrays, &counts, &descs).Union());
      }
      case ArrayForm::kHuge: {
        std::vector<uint64_t> arrays, counts(addresses.size(), 1), descs;
        // The descriptor's bytes: region GM at byte 1, element size 8 at bytes 2-3.
        const uint64_t desc_word = (uint64_t{binary::MemRegion_GM} << 8) | (uint64_t{8} << 16);
        for (uint64_t address : addresses) {
          arrays.push_back(Upload(std::vector<uint64_t>{address}));
          descs.push_back(desc_word);
        }
        // One more level of indirection than kMulti: the lists of arrays, counts and descriptors
        // are themselves uploaded, and the block holds their three addresses and the number of
        // entries.
        return binary::CreateParamBlock(
            fbb, binary::Payload_HugePointerBlob,
            binary::CreateHugePointerBlob(fbb, addresses.size(), Upload(arrays), Upload(counts),
                                          Upload(descs))
                .Union());
      }
    }
    return 0;
  }
};

}  // namespace vorn::test
