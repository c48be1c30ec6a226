/*
 * Checks how BinaryParams builds, parses and uploads its parameter block. Init gets device arrays
 * from a supplied allocation function and writes a header followed by a flatbuffer that refers to
 * them. GetHostData hands out the host copy of such an array and marks it for copying, and
 * Serialize then copies the marked arrays and refreshes the checksum. GetHostParamBuffer turns one
 * block of the flatbuffer into a view of segments. Init has to succeed before the others are of
 * use. The layout and parsing tests run on plain host memory, the Serialize tests on a fake
 * device.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "capture_log.h"
#include "fake_device.h"
#include "vorn_params.h"

namespace vorn::binary {
namespace {

// The three counts differ, so a mixed-up block shows in any size check: 40, 32 and 80 bytes at 8
// bytes an entry.
constexpr uint64_t kInOut = 5;  // 3 inputs and 2 outputs
constexpr uint64_t kWorkspaces = 4;
constexpr uint64_t kWeights = 10;

// The descriptor that Init is expected to write for its arrays, compared byte by byte. Its third
// argument is the entry size in bytes, so 5 entries make 40 bytes.
const BlobDesc kDesc(0, MemRegion_GM, 8, 0, 0);

// One successful call of the allocation function; the records keep the order of the calls.
struct Allocation {
  MemRegion region;
  uint64_t size;
  uint64_t address;
};

// A parameter block whose arrays live in plain host memory: the "device"
// address of an array is its host buffer's address.
class HostMemory {
 public:
  // The returned function captures this, so the HostMemory must outlive the parameter block that
  // uses it.
  ParamAllocFunc Func() {
    return [this](MemRegion region, uint64_t size, Buffer& device, uint64_t* address) {
      // Checked before anything is written, so a refused call leaves the buffer and the address
      // untouched and adds no record.
      if (fail_) {
        return RESOURCE_EXHAUSTED;
      }
      device = Buffer::CreateHostBuffer(size);
      *address = reinterpret_cast<uint64_t>(device.Data());
      allocations_.push_back({region, size, *address});
      return OK;
    };
  }
  // The flag is read at each call and is not reset, so it also affects functions already handed
  // out by Func().
  void Fail() { fail_ = true; }
  const std::vector<Allocation>& allocations() const { return allocations_; }

 private:
  bool fail_ = false;
  std::vector<Allocation> allocations_;
};

// Opens the builders so that tests can make extra arrays and blocks.
class TestParams : public BinaryParams {
 public:
  using BinaryParams::AllocDevBuffer;
  using BinaryParams::BinaryParams;
  using BinaryParams::BuildPointerBlob;
};

// Index 0 is the lowest 16 bits. For the word 0xFFFF000A0040CDAB, index 1 gives 0x0040, which is
// 64, and index 3 gives 0xFFFF.
uint16_t HeaderField(uint64_t word, int index) {
  return static_cast<uint16_t>(word >> (16 * index));
}

// An independent reference for the checksum. The start is counted in words, not bytes, and the sum
// is kept in 64 bits, so callers apply the mask themselves. A single word 0x0102 gives 1 + 2 = 3.
uint64_t ByteSum(const std::vector<uint64_t>& words, uint64_t from) {
  uint64_t sum = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data() + from);
  for (uint64_t i = 0; i < (words.size() - from) * 8; ++i) {
    sum += bytes[i];
  }
  return sum;
}

class ParamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument makes setenv replace an existing value, so the log checks do not depend on
    // the environment the test was started from.
    setenv("VORN_LOG_LEVEL", "3", 1);
    setenv("VORN_LOG_TAGS", "all", 1);
    capture_ = testing::CaptureLog();
  }

  // Only constructs the object; each test calls Init itself. The block refers to memory_, which
  // the fixture keeps alive longer.
  std::unique_ptr<TestParams> Make(bool external_head = true) {
    return std::make_unique<TestParams>(memory_.Func(), external_head);
  }

  std::shared_ptr<testing::LogCapture> capture_;
  HostMemory memory_;
};

TEST_F(ParamsTest, WordLayoutWithTheExternalHead) {
  auto params = Make();
  ASSERT_EQ(params->Init(kInOut, false, kWorkspaces, kWeights), OK);
  const std::vector<uint64_t>& words = params->param_buf();
  // Guards the subtraction below, which would wrap for a shorter vector, and the fixed indices
  // after it.
  ASSERT_GT(words.size(), 10u);
  // Ten words precede the flatbuffer: two of the external head, the header word and seven zero
  // words. The rest, n words, is the flatbuffer.
  const uint64_t n = words.size() - 10;
  EXPECT_EQ(params->param_offset(), 10u);
  EXPECT_EQ(words[0], 0u);
  // Counts everything after the two head words: the header word, the seven zero words and the n
  // flatbuffer words.
  EXPECT_EQ(words[1], n + 8);
  EXPECT_EQ(HeaderField(words[2], 0), 0xCDAB);
  EXPECT_EQ(HeaderField(words[2], 1), 64);
  EXPECT_EQ(HeaderField(words[2], 2), n);
  // Init leaves the checksum field at 0xFFFF; the real sum is written by UpdateHeader or
  // Serialize.
  EXPECT_EQ(HeaderField(words[2], 3), 0xFFFF);
  for (int i = 3; i < 10; ++i) {
    EXPECT_EQ(words[i], 0u) << i;
  }

  const auto* fb = reinterpret_cast<const uint8_t*>(words.data() + 10);
  // The verifier checks the offsets inside the buffer before the accessors below follow them.
  flatbuffers::Verifier verifier(fb, n * 8);
  ASSERT_TRUE(VerifyParamsBuffer(verifier));
  // A flatbuffer's file identifier sits right after the 4-byte root offset.
  EXPECT_EQ(std::memcmp(fb + 4, "QZVA", 4), 0);
  const Params* root = GetParams(fb);
  // The same address, not an equal copy: changes made through params() land in the words that are
  // sent.
  EXPECT_EQ(root, params->params());

  ASSERT_EQ(root->in_out()->payload_type(), Payload_PointerBlob);
  const PointerBlob* in_out = root->in_out()->payload_as_PointerBlob();
  EXPECT_EQ(in_out->count(), kInOut);
  EXPECT_EQ(std::memcmp(in_out->desc(), &kDesc, sizeof(BlobDesc)), 0);
  const PointerBlob* weights = root->weights()->payload_as_PointerBlob();
  ASSERT_NE(weights, nullptr);
  EXPECT_EQ(weights->count(), kWeights);
  // Workspaces are stored inline as values, while inputs, outputs and weights are reached through
  // the address of a separate array.
  const U64Array* workspaces = root->workspaces()->payload_as_U64Array();
  ASSERT_NE(workspaces, nullptr);
  EXPECT_EQ(workspaces->data()->size(), kWorkspaces);
  for (uint64_t value : *workspaces->data()) {
    EXPECT_EQ(value, 0u);
  }
  EXPECT_EQ(root->config()->rounds(), 1);
  EXPECT_EQ(root->config()->schd_info(), 0u);
  EXPECT_EQ(root->config()->field_10(), nullptr);
  EXPECT_EQ(root->field_12(), nullptr);
  EXPECT_EQ(root->field_14(), nullptr);
  // Defaults are written, so the backend can change them in place.
  EXPECT_TRUE(params->params()->mutable_config()->mutate_schd_info(0x1000));
  // A mutate call returns false when the field was left out of the table, so true proves that the
  // field has its own storage.
  EXPECT_TRUE(params->params()->mutable_config()->mutate_rounds(7));

  // The inline workspaces need no device array, so there are two allocations, in the order in/out
  // then weights: 5 * 8 = 40 and 10 * 8 = 80 bytes.
  ASSERT_EQ(memory_.allocations().size(), 2u);
  EXPECT_EQ(memory_.allocations()[0].size, kInOut * 8);
  EXPECT_EQ(memory_.allocations()[0].address, in_out->addr());
  EXPECT_EQ(memory_.allocations()[1].size, kWeights * 8);
  EXPECT_EQ(memory_.allocations()[1].address, weights->addr());
  EXPECT_EQ(memory_.allocations()[0].region, MemRegion_GM);
}

TEST_F(ParamsTest, WordLayoutWithoutTheExternalHead) {
  auto params = Make(false);
  ASSERT_EQ(params->Init(kInOut, true, kWorkspaces, kWeights), OK);
  const std::vector<uint64_t>& words = params->param_buf();
  // Without the two head words the header word moves to index 0 and the flatbuffer to index 8.
  const uint64_t n = words.size() - 8;
  EXPECT_EQ(params->param_offset(), 8u);
  EXPECT_EQ(HeaderField(words[0], 0), 0xCDAB);
  EXPECT_EQ(HeaderField(words[0], 2), n);
  const auto* fb = reinterpret_cast<const uint8_t*>(words.data() + 8);
  flatbuffers::Verifier verifier(fb, n * 8);
  EXPECT_TRUE(VerifyParamsBuffer(verifier));
  EXPECT_EQ(GetParams(fb), params->params());
}

TEST_F(ParamsTest, SecondInitRewritesTheBlock) {
  auto params = Make();
  ASSERT_EQ(params->Init(kInOut, false, kWorkspaces, kWeights), OK);
  // The second block is smaller than the first, so leftover words or a stale length would show in
  // n, in the header or in the verifier. Counts of zero leave the block's field out, and it reads
  // as null.
  ASSERT_EQ(params->Init(1, false, 0, 0), OK);
  const std::vector<uint64_t>& words = params->param_buf();
  const uint64_t n = words.size() - 10;
  EXPECT_EQ(words[1], n + 8);
  EXPECT_EQ(HeaderField(words[2], 2), n);
  flatbuffers::Verifier verifier(reinterpret_cast<const uint8_t*>(words.data() + 10), n * 8);
  EXPECT_TRUE(VerifyParamsBuffer(verifier));
  EXPECT_EQ(params->params()->in_out()->payload_as_PointerBlob()->count(), 1u);
  EXPECT_EQ(params->params()->workspaces(), nullptr);
  EXPECT_EQ(params->params()->weights(), nullptr);
}

TEST_F(ParamsTest, ChecksumIsTheByteSumWithoutBit12) {
  auto params = Make();
  ASSERT_EQ(params->Init(kInOut, false, kWorkspaces, kWeights), OK);
  EXPECT_EQ(HeaderField(params->param_buf()[2], 3), 0xFFFF);
  // 24 bytes swept from 0 to 255 move the sum across more than 4096 values,
  // so some sums have bit 12 set whatever the addresses in the block.
  bool saw_bit_12 = false;
  // The pointer is taken once and used in every round, which relies on UpdateHeader working in
  // place without moving the words.
  ParamConfig* config = params->params()->mutable_config();
  for (uint64_t byte = 0; byte < 256; ++byte) {
    // Repeats the byte in all eight positions, for example 2 becomes 0x0202020202020202. Three
    // such fields add 24 * byte to the sum, up to 24 * 255 = 6120.
    const uint64_t word = byte * 0x0101010101010101;
    config->mutate_rounds(static_cast<int64_t>(word));
    config->mutate_field_6(static_cast<int64_t>(word));
    config->mutate_schd_info(word);
    ASSERT_EQ(params->UpdateHeader(), OK);
    // Starts after the header, so the checksum does not cover itself.
    const uint64_t sum = ByteSum(params->param_buf(), 10);
    saw_bit_12 = saw_bit_12 || (sum & 0x1000) != 0;
    const uint16_t checksum = HeaderField(params->param_buf()[2], 3);
    // The mask drops bit 12 and everything above bit 15: a sum of 0x1234 is stored as 0x0234.
    EXPECT_EQ(checksum, sum & 0xEFFF) << byte;
    EXPECT_EQ(checksum & 0x1000, 0) << byte;
    // The rest of the header word stays.
    EXPECT_EQ(params->param_buf()[2] & 0xFFFFFFFFFFFF,
              0xCDABu | 64u << 16 | (params->param_buf().size() - 10) << 32);
  }
  // Without a sum that has bit 12 set, the loop would also pass for a checksum that keeps this
  // bit.
  EXPECT_TRUE(saw_bit_12);
}

TEST_F(ParamsTest, UpdateHeaderAndSerializeBeforeInit) {
  auto params = Make();
  EXPECT_EQ(params->UpdateHeader(), INVALID_ARGUMENT);
  // Serialize goes through UpdateHeader and passes its failure on; the logged 4 is
  // INVALID_ARGUMENT.
  EXPECT_EQ(params->Serialize(), INVALID_ARGUMENT);
  EXPECT_TRUE(capture_->Contains("'UpdateHeader() ' values: 4"));
}

TEST_F(ParamsTest, FailedAllocationFailsInit) {
  memory_.Fail();
  auto params = Make();
  EXPECT_EQ(params->Init(kInOut, false, kWorkspaces, kWeights), RESOURCE_EXHAUSTED);
  // The failure is logged at two levels, first where the allocation function is called and then
  // where the in/out block is built. The 9 is RESOURCE_EXHAUSTED, which Init returns unchanged.
  EXPECT_TRUE(capture_->Contains("'alloc_func_(region, size, device, device_address) ' values: 9"));
  EXPECT_TRUE(capture_->Contains("'in_out.GetStatus() ' values: 9"));
}

TEST_F(ParamsTest, EmptyAllocationFunctionThrows) {
  // The constructor accepts an empty function. The exception comes from the first allocation in
  // Init, which neither checks for it nor catches it.
  TestParams params(ParamAllocFunc(), true);
  EXPECT_THROW(params.Init(1, false, 0, 0), std::bad_function_call);
}

TEST_F(ParamsTest, BuildersNeedABuilder) {
  auto params = Make();
  // Before Init there is no flatbuffer builder to write into, so the call reports UNINITIALIZED
  // instead of using a null one.
  EXPECT_EQ(params->BuildPointerBlob(3, kDesc).GetStatus(), UNINITIALIZED);
  EXPECT_TRUE(capture_->Contains("'builder_.operator bool()' FAILED!"));
}

TEST_F(ParamsTest, GetHostDataOfAnUnknownAddress) {
  auto params = Make();
  ASSERT_EQ(params->Init(kInOut, false, kWorkspaces, kWeights), OK);
  // An address that belongs to no array gives null and a log line, so callers have to test the
  // pointer.
  EXPECT_EQ(params->GetHostData<uint64_t>(0x1234), nullptr);
  EXPECT_TRUE(capture_->Contains("'iter != buf_map_.end()' FAILED!"));
  const uint64_t addr = params->params()->in_out()->payload_as_PointerBlob()->addr();
  auto* host = params->GetHostData<uint64_t>(addr);
  ASSERT_NE(host, nullptr);
  // Repeated calls return the same host copy, so writes made through either pointer are seen
  // through the other.
  EXPECT_EQ(host, params->GetHostData<uint64_t>(addr));
  for (uint64_t i = 0; i < kInOut; ++i) {
    EXPECT_EQ(host[i], 0u);
  }
}

// One block made by Init and the segment expected from it. The size is in entries, not bytes.
struct ParsedBlock {
  const char* name;
  const ParamBlock* (*pick)(const Params*);
  uint32_t kind;
  uint64_t size;
};

// GoogleTest finds this overload by name and prints the case with it instead of dumping the bytes
// of the struct.
void PrintTo(const ParsedBlock& c, std::ostream* os) { *os << c.name; }

class ParseBlockTest : public ParamsTest, public ::testing::WithParamInterface<ParsedBlock> {};

TEST_P(ParseBlockTest, OneSegmentPerInitArray) {
  const ParsedBlock& c = GetParam();
  auto params = Make();
  ASSERT_EQ(params->Init(kInOut, false, kWorkspaces, kWeights), OK);
  const ParamBlock* block = c.pick(params->params());
  auto result = params->GetHostParamBuffer(block);
  ASSERT_EQ(result.GetStatus(), OK);
  // The result holds a pointer to a view kept by the parameter block, so it must not be used after
  // params is gone.
  const HostParamView& view = *result.Value();
  EXPECT_EQ(view.type, block->payload_type());
  ASSERT_EQ(view.blocks.size(), 1u);
  const HostParamSegment& segment = view.blocks[0];
  EXPECT_EQ(segment.kind, c.kind);
  EXPECT_EQ(segment.size, c.size);
  // Entries times the descriptor's entry size: 40 bytes for InOut, 32 for Workspaces and 80 for
  // Weights.
  EXPECT_EQ(segment.byte_size, c.size * 8);
  EXPECT_EQ(segment.mem_region, MemRegion_GM);
  EXPECT_EQ(std::memcmp(&segment.desc, &kDesc, sizeof(BlobDesc)), 0);
  if (c.kind == HostParamSegment::kInline) {
    // An inline array has no device address of its own, since its values travel inside the block.
    EXPECT_EQ(segment.addr, 0u);
    // Writing through the segment changes the block itself.
    reinterpret_cast<uint64_t*>(segment.host)[3] = 0xABCD;
    EXPECT_EQ(params->params()->workspaces()->payload_as_U64Array()->data()->Get(3), 0xABCDu);
  } else {
    EXPECT_EQ(segment.addr, block->payload_as_PointerBlob()->addr());
    EXPECT_EQ(segment.host, params->GetHostData<uint8_t>(segment.addr));
  }
}

// The lambdas capture nothing, so they convert to the plain function pointer in ParsedBlock. The
// last argument uses the case name as the test suffix, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Blocks, ParseBlockTest,
    ::testing::Values(ParsedBlock{"InOut", [](const Params* p) { return p->in_out(); },
                                  HostParamSegment::kPointerBlob, kInOut},
                      ParsedBlock{"Workspaces", [](const Params* p) { return p->workspaces(); },
                                  HostParamSegment::kInline, kWorkspaces},
                      ParsedBlock{"Weights", [](const Params* p) { return p->weights(); },
                                  HostParamSegment::kPointerBlob, kWeights}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ParamsTest, AbsentBlockIsRefused) {
  auto params = Make();
  // Zero workspaces leave the field out, so the accessor gives null, and the parser refuses null
  // with a status instead of reading it.
  ASSERT_EQ(params->Init(kInOut, false, 0, kWeights), OK);
  EXPECT_EQ(params->params()->workspaces(), nullptr);
  EXPECT_EQ(params->GetHostParamBuffer(params->params()->workspaces()).GetStatus(),
            INVALID_ARGUMENT);
  EXPECT_TRUE(capture_->Contains("'ret ' values: 4"));
}

// Blocks the parameter block never builds itself, made in a builder of their
// own over arrays of the parameter block.
class PayloadTest : public ParamsTest {
 protected:
  void SetUp() override {
    ParamsTest::SetUp();
    params_ = Make();
    ASSERT_EQ(params_->Init(kInOut, false, kWorkspaces, kWeights), OK);
    // Real addresses of arrays made by Init; the hand-made blocks below refer to them so that the
    // address lookup succeeds.
    in_out_ = params_->params()->in_out()->payload_as_PointerBlob()->addr();
    weights_ = params_->params()->weights()->payload_as_PointerBlob()->addr();
  }

  // Allocates one more array known to the parameter block, so GetHostData finds it by the returned
  // address. The length is in bytes. The check is an EXPECT because an ASSERT cannot be used in a
  // function that returns a value.
  uint64_t Array(uint64_t bytes) {
    uint64_t address = 0;
    EXPECT_EQ(params_->AllocDevBuffer(bytes, MemRegion_GM, &address), OK);
    return address;
  }

  // Makes the payload the root of fbb_ and returns a pointer into its buffer. The pointer is valid
  // until fbb_ is cleared, and fbb_ must be cleared before another block is built in it.
  const ParamBlock* Finish(Payload type, flatbuffers::Offset<void> payload) {
    fbb_.Finish(CreateParamBlock(fbb_, type, payload));
    return flatbuffers::GetRoot<ParamBlock>(fbb_.GetBufferPointer());
  }

  // The number of descriptors is separate from the other lists, so a test can make the lists
  // unequal in length.
  const ParamBlock* Multi(const std::vector<uint64_t>& addrs, const std::vector<uint64_t>& counts,
                          size_t descs) {
    const std::vector<BlobDesc> desc_list(descs, kDesc);
    const auto blob = CreateMultiPointerBlobDirect(fbb_, &addrs, &counts, &desc_list);
    return Finish(Payload_MultiPointerBlob, blob.Union());
  }

  Result<HostParamView*> Parse(const ParamBlock* block) {
    return params_->GetHostParamBuffer(block);
  }

  flatbuffers::FlatBufferBuilder fbb_;
  std::unique_ptr<TestParams> params_;
  uint64_t in_out_ = 0;
  uint64_t weights_ = 0;
};

TEST_F(PayloadTest, MultiPointerBlobGivesOneSegmentPerEntry) {
  // The second entry uses 3 of the 10 weights: a segment may cover just the front of its array.
  auto result = Parse(Multi({in_out_, weights_}, {5, 3}, 2));
  ASSERT_EQ(result.GetStatus(), OK);
  const HostParamView& view = *result.Value();
  EXPECT_EQ(view.type, Payload_MultiPointerBlob);
  ASSERT_EQ(view.blocks.size(), 2u);
  EXPECT_EQ(view.blocks[0].kind, HostParamSegment::kMultiPointer);
  EXPECT_EQ(view.blocks[0].addr, in_out_);
  EXPECT_EQ(view.blocks[0].byte_size, 40u);
  EXPECT_EQ(view.blocks[1].addr, weights_);
  EXPECT_EQ(view.blocks[1].size, 3u);
  EXPECT_EQ(view.blocks[1].host, params_->GetHostData<uint8_t>(weights_));
}

// Empty lists of equal length are valid and give an empty view, unlike a HugePointerBlob with
// count 0, which is refused.
TEST_F(PayloadTest, MultiPointerBlobWithEmptyListsHasNoSegment) {
  auto result = Parse(Multi({}, {}, 0));
  ASSERT_EQ(result.GetStatus(), OK);
  EXPECT_TRUE(result.Value()->blocks.empty());
}

// One way to spoil a two-entry blob. The last field is the number of segments expected in the view
// after the refusal.
struct BadMulti {
  const char* name;
  bool unequal;
  uint64_t second_count;
  bool unknown_second;
  size_t segments_left;
};

void PrintTo(const BadMulti& c, std::ostream* os) { *os << c.name; }

class BadMultiTest : public PayloadTest, public ::testing::WithParamInterface<BadMulti> {};

TEST_P(BadMultiTest, Refused) {
  const BadMulti& c = GetParam();
  // The object's one view, reached through an earlier result.
  HostParamView* view = Parse(params_->params()->in_out()).Value();
  fbb_.Clear();
  // No array starts at 0x77, so the lookup of the second entry fails after the first entry has
  // been added.
  const uint64_t second = c.unknown_second ? 0x77 : weights_;
  EXPECT_EQ(Parse(Multi({in_out_, second}, {5, c.second_count}, c.unequal ? 1 : 2)).GetStatus(),
            INVALID_ARGUMENT);
  // Segments appended before the failing one stay in the view.
  EXPECT_EQ(view->blocks.size(), c.segments_left);
}

// CountPastTheArray asks for 11 entries, 88 bytes, of the weights array, which holds 10 entries or
// 80 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, BadMultiTest,
                         ::testing::Values(BadMulti{"UnequalLists", true, 3, false, 0},
                                           BadMulti{"CountPastTheArray", false, 11, false, 1},
                                           BadMulti{"UnknownAddress", false, 3, true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Here the lists are device arrays themselves and the blob carries only their addresses, so
// parsing needs two lookups per entry: the tables first, then the array each entry names.
class HugeBlobTest : public PayloadTest {
 protected:
  void SetUp() override {
    PayloadTest::SetUp();
    addrs_ = Array(2 * 8);
    counts_ = Array(2 * 8);
    descs_ = Array(2 * sizeof(BlobDesc));
    // The tables are filled through their host copies, which is where the parser reads them;
    // nothing is sent to a device.
    auto* addrs = params_->GetHostData<uint64_t>(addrs_);
    addrs[0] = in_out_;
    addrs[1] = weights_;
    auto* counts = params_->GetHostData<uint64_t>(counts_);
    counts[0] = 5;
    counts[1] = 10;
    auto* descs = params_->GetHostData<BlobDesc>(descs_);
    descs[0] = kDesc;
    // An entry size of 4 instead of 8 makes the second segment 10 * 4 = 40 bytes. With the first
    // descriptor it would be 80, so the test sees whether each entry uses its own.
    descs[1] = BlobDesc(0, MemRegion_GM, 4, 0, 0);
  }

  // Only the count and the descriptor table's address vary; the address and count tables are the
  // valid ones from SetUp.
  const ParamBlock* Huge(uint64_t count, uint64_t descs_addr) {
    const auto blob = CreateHugePointerBlob(fbb_, count, addrs_, counts_, descs_addr);
    return Finish(Payload_HugePointerBlob, blob.Union());
  }

  uint64_t addrs_ = 0;
  uint64_t counts_ = 0;
  uint64_t descs_ = 0;
};

TEST_F(HugeBlobTest, TablesAreReadThroughTheHostCopies) {
  auto result = Parse(Huge(2, descs_));
  ASSERT_EQ(result.GetStatus(), OK);
  const HostParamView& view = *result.Value();
  EXPECT_EQ(view.type, Payload_HugePointerBlob);
  ASSERT_EQ(view.blocks.size(), 2u);
  EXPECT_EQ(view.blocks[0].kind, HostParamSegment::kHugePointer);
  EXPECT_EQ(view.blocks[0].byte_size, 40u);
  EXPECT_EQ(view.blocks[1].addr, weights_);
  EXPECT_EQ(view.blocks[1].size, 10u);
  EXPECT_EQ(view.blocks[1].byte_size, 40u);
}

TEST_F(HugeBlobTest, RefusedCases) {
  // Each case starts from a cleared builder, since a finished one cannot take another block.
  EXPECT_EQ(Parse(Huge(0, descs_)).GetStatus(), INVALID_ARGUMENT);
  fbb_.Clear();
  EXPECT_EQ(Parse(Huge(2, 0x99)).GetStatus(), INVALID_ARGUMENT);
  fbb_.Clear();
  // A count beyond the tables' own length.
  EXPECT_EQ(Parse(Huge(3, descs_)).GetStatus(), INVALID_ARGUMENT);
  fbb_.Clear();
  // The byte length for this count does not fit in 64 bits: (2^64 - 1) * 8 wraps to 2^64 - 8. The
  // count must be refused despite the wrap.
  EXPECT_EQ(Parse(Huge(~uint64_t{0}, descs_)).GetStatus(), INVALID_ARGUMENT);
}

// The type is a plain byte, so a case can hold a number outside the Payload enumeration, such as
// 9.
struct UnsupportedCase {
  const char* name;
  uint8_t type;
  const char* line;
};

void PrintTo(const UnsupportedCase& c, std::ostream* os) { *os << c.name; }

class UnsupportedTest : public PayloadTest,
                        public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(UnsupportedTest, RefusedWithAParamsLine) {
  const UnsupportedCase& c = GetParam();
  flatbuffers::Offset<void> payload;
  // The other cases keep a null payload. They still give UNSUPPORTED, while a PointerBlob without
  // payload gives INVALID_ARGUMENT, so the type is judged before the payload is looked at.
  if (c.type == Payload_SegmentedBuffer) {
    payload = CreateSegmentedBuffer(fbb_).Union();
  }
  EXPECT_EQ(Parse(Finish(static_cast<Payload>(c.type), payload)).GetStatus(), UNSUPPORTED);
  const auto messages = capture_->Messages();
  // Compares whole messages, not parts. The line of the unknown type is a prefix of the other two,
  // so a substring search could not tell them apart.
  EXPECT_NE(std::find(messages.begin(), messages.end(), c.line), messages.end())
      << ::testing::PrintToString(messages);
}

// The texts must match the logged line character for character. A type without a name leaves the
// end of the line empty, after the space.
INSTANTIATE_TEST_SUITE_P(
    Types, UnsupportedTest,
    ::testing::Values(UnsupportedCase{"SegmentedBuffer", Payload_SegmentedBuffer,
                                      "[PARAMS] Not Support paylod SegmentedBuffer"},
                      UnsupportedCase{"None", Payload_NONE, "[PARAMS] Not Support paylod NONE"},
                      UnsupportedCase{"Unknown", 9, "[PARAMS] Not Support paylod "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PayloadTest, TablesWithoutTheirFieldsAreRefused) {
  // Offset 0 leaves the data vector out of the table, so its accessor would give null.
  const auto u64 = CreateU64Array(fbb_, 0, &kDesc);
  EXPECT_EQ(Parse(Finish(Payload_U64Array, u64.Union())).GetStatus(), INVALID_ARGUMENT);
  fbb_.Clear();
  const auto blob = CreatePointerBlob(fbb_, in_out_, 5, nullptr);
  EXPECT_EQ(Parse(Finish(Payload_PointerBlob, blob.Union())).GetStatus(), INVALID_ARGUMENT);
  fbb_.Clear();
  // The type says PointerBlob but no table is attached.
  EXPECT_EQ(Parse(Finish(Payload_PointerBlob, 0)).GetStatus(), INVALID_ARGUMENT);
  fbb_.Clear();
  const std::vector<uint64_t> data(4, 0);
  const auto foreign = CreateU64Array(fbb_, fbb_.CreateVector(data), &kDesc);
  // An inline array outside this block: its host pointer would write elsewhere.
  EXPECT_EQ(Parse(Finish(Payload_U64Array, foreign.Union())).GetStatus(), INVALID_ARGUMENT);
  fbb_.Clear();
  EXPECT_EQ(Parse(nullptr).GetStatus(), INVALID_ARGUMENT);
}

// Serialize against a device: only arrays whose host copies were handed out
// are copied, once each.
class SerializeTest : public ParamsTest {
 protected:
  void SetUp() override {
    ParamsTest::SetUp();
    device_ = std::make_shared<testing::FakeDevice>();
    params_ = std::make_unique<TestParams>(
        [this](MemRegion, uint64_t size, Buffer& buffer, uint64_t* address) {
          // The address comes from the device and not from the host copy, so a test can tell by
          // reading the device whether a copy took place.
          const Status status = DeviceBase::CreateBuffer(device_, buffer, size, 0, "reserved");
          *address = device_->GetPhysicalAddr(buffer, 0);
          return status;
        },
        true);
    ASSERT_EQ(params_->Init(kInOut, false, kWorkspaces, kWeights), OK);
    in_out_ = params_->params()->in_out()->payload_as_PointerBlob()->addr();
    weights_ = params_->params()->weights()->payload_as_PointerBlob()->addr();
    // Forgets the calls made during Init, so Copies() starts at 0 in each test.
    device_->ClearCalls();
  }

  // Reads the device's memory and not the host copy. The count is in 8-byte words.
  std::vector<uint64_t> DeviceWords(uint64_t address, uint64_t count) {
    std::vector<uint64_t> words(count);
    EXPECT_TRUE(device_->Read(reinterpret_cast<const void*>(address), words.data(), count * 8));
    return words;
  }

  // Counts attempts, so a copy that failed is included.
  size_t Copies() const { return device_->CountCalls(testing::FakeOp::kHostToDevice); }

  std::shared_ptr<testing::FakeDevice> device_;
  std::unique_ptr<TestParams> params_;
  uint64_t in_out_ = 0;
  uint64_t weights_ = 0;
};

TEST_F(SerializeTest, DirtyArraysAreCopiedExactlyOnce) {
  // Init alone marks no array: no host copy was handed out yet, so nothing is sent.
  ASSERT_EQ(params_->Serialize(), OK);
  EXPECT_EQ(Copies(), 0u);

  // Asking for the host copy is what marks the array for the next Serialize, whether or not it is
  // written to.
  uint64_t* in_out = params_->GetHostData<uint64_t>(in_out_);
  for (uint64_t i = 0; i < kInOut; ++i) {
    in_out[i] = 0x1000 + i;
  }
  ASSERT_EQ(params_->Serialize(), OK);
  EXPECT_EQ(Copies(), 1u);
  EXPECT_EQ(DeviceWords(in_out_, kInOut),
            (std::vector<uint64_t>{0x1000, 0x1001, 0x1002, 0x1003, 0x1004}));

  // Written through an old pointer without asking again: not copied.
  in_out[0] = 0xDEAD;
  ASSERT_EQ(params_->Serialize(), OK);
  EXPECT_EQ(Copies(), 1u);
  EXPECT_EQ(DeviceWords(in_out_, 1)[0], 0x1000u);

  // Asking again marks the array once more, so the 0xDEAD written earlier through the old pointer
  // now reaches the device.
  params_->GetHostData<uint64_t>(in_out_);
  params_->GetHostData<uint64_t>(weights_)[9] = 0x99;
  // A second request before Serialize adds no second copy: one earlier copy plus one for each of
  // the two arrays makes 3.
  params_->GetHostData<uint64_t>(weights_);
  ASSERT_EQ(params_->Serialize(), OK);
  EXPECT_EQ(Copies(), 3u);
  EXPECT_EQ(DeviceWords(in_out_, 1)[0], 0xDEADu);
  EXPECT_EQ(DeviceWords(weights_, kWeights)[9], 0x99u);
  EXPECT_TRUE(device_->Violations().empty());
}

TEST_F(SerializeTest, FailedCopyIsReportedAndRetried) {
  params_->GetHostData<uint64_t>(in_out_)[0] = 0x42;
  // The fault covers one copy only, so the next Serialize can succeed.
  device_->FailOn(testing::FakeOp::kHostToDevice, ERR_KERNEL, 0, 1);
  EXPECT_NE(params_->Serialize(), OK);
  EXPECT_TRUE(capture_->Contains("'array.host.CopyTo(array.device) ' values: "));
  EXPECT_NE(DeviceWords(in_out_, 1)[0], 0x42u);
  // No new GetHostData call comes before this: an array whose copy failed stays marked. The failed
  // attempt and the retry make the 2 copies counted below.
  ASSERT_EQ(params_->Serialize(), OK);
  EXPECT_EQ(DeviceWords(in_out_, 1)[0], 0x42u);
  EXPECT_EQ(Copies(), 2u);
}

TEST_F(SerializeTest, SerializeRefreshesTheChecksum) {
  EXPECT_EQ(HeaderField(params_->param_buf()[2], 3), 0xFFFF);
  // No array is marked here, so the checksum is refreshed even when nothing has to be copied.
  ASSERT_EQ(params_->Serialize(), OK);
  EXPECT_EQ(HeaderField(params_->param_buf()[2], 3), ByteSum(params_->param_buf(), 10) & 0xEFFF);
}

}  // namespace
}  // namespace vorn::binary
