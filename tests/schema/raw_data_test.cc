/*
 * Checks raw data addressed by 64-bit offsets in models and containers: where the bytes land, how
 * the field resolves and which damaged buffers are refused. The refusal tests start from a good
 * buffer, then overwrite an 8-byte offset or length, or cut the end off, and verify again.
 * Positions are measured before patching, because they are worked out from the offsets being
 * overwritten. Containers are also read back to show that embedded models come out unchanged.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <numeric>
#include <string>

#include "model_fixture.h"
#include "vorn_raw_data.h"

namespace vorn::binary {
namespace {

using testing::BuildContainer;
using testing::BuildModel;
using testing::Bytes;
using testing::ModelShape;
using testing::ReadU64;
using testing::WriteU64;

// Counts up from 1, so at the sizes used here no byte is zero or repeated. A shifted span then
// differs from the original, and padding cannot pass for data.
Bytes Sequence(size_t size) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  return bytes;
}

TEST(RawDataTest, WrittenBytesResolveToTheEndOfTheBuffer) {
  // Size 0 gives a vector that is present but empty, 1 and 13 need 7 and 3 bytes of padding, and
  // 16 needs none.
  for (size_t size : {0, 1, 13, 16}) {
    SCOPED_TRACE(size);
    const Bytes raw = Sequence(size);
    const Bytes buf = BuildModel({raw});
    ASSERT_TRUE(VerifyModelBuffer(buf.data(), buf.size()));

    const Model* model = GetModel(buf.data());
    const RawDataSpan span = GetRawData(*model);
    ASSERT_EQ(span.size, size);
    EXPECT_EQ(Bytes(span.data, span.data + span.size), raw);

    // A 64-bit length prefix, 8-byte aligned, the bytes, then at most 7
    // bytes of padding up to the end: the layout of a 64-bit byte vector.
    const size_t vector = testing::RawDataPosition(buf, model, Model::VT_RAW_DATA);
    EXPECT_EQ(vector % 8, 0u);
    EXPECT_EQ(ReadU64(buf, vector), size);
    EXPECT_EQ(span.data, buf.data() + vector + 8);
    // Rounding the end of the data up to 8 must give the buffer size. With the vector at 96 and 13
    // bytes, 96 + 8 + 13 = 117 rounds up to 120.
    EXPECT_EQ((vector + 8 + size + 7) / 8 * 8, buf.size());
    EXPECT_EQ(testing::FieldPosition(buf, model, Model::VT_RAW_DATA) % 8, 0u);

    RawDataSpan resolved;
    ASSERT_TRUE(ResolveRawData(buf.data(), buf.size(), model, Model::VT_RAW_DATA, &resolved));
    EXPECT_EQ(resolved.data, span.data);
    EXPECT_EQ(resolved.size, span.size);
  }
}

TEST(RawDataTest, AbsentFieldIsAnEmptySpan) {
  const Bytes buf = BuildModel({});
  ASSERT_TRUE(VerifyModelBuffer(buf.data(), buf.size()));
  const Model* model = GetModel(buf.data());
  EXPECT_EQ(model->raw_data(), 0u);
  // Starts out non-empty to show that an absent field clears the result. Absence counts as
  // success, so callers tell it from the null data pointer and not from the return value.
  RawDataSpan span{buf.data(), 5};
  EXPECT_TRUE(ResolveRawData(buf.data(), buf.size(), model, Model::VT_RAW_DATA, &span));
  EXPECT_EQ(span.data, nullptr);
  EXPECT_EQ(span.size, 0u);
  EXPECT_EQ(GetRawData(*model).data, nullptr);
}

TEST(RawDataTest, BuilderRefusesBytesAfterOtherObjects) {
  flatbuffers::FlatBufferBuilder fbb;
  // FlatBuffers builds from back to front, so the first object written ends up last. Once this
  // string is in, raw data could no longer take the end of the buffer.
  fbb.CreateString("first");
  const Bytes raw = Sequence(4);
  EXPECT_TRUE(CreateRawData(fbb, raw.data(), raw.size()).IsNull());

  flatbuffers::FlatBufferBuilder empty;
  // Null with a non-zero size is refused without writing anything, which is why the same builder
  // still accepts the next call. Null with size 0 is a valid empty vector.
  EXPECT_TRUE(CreateRawData(empty, nullptr, 4).IsNull());
  EXPECT_FALSE(CreateRawData(empty, nullptr, 0).IsNull());
}

// Each patch breaks one rule of the 64-bit offset field or its vector.
struct PatchCase {
  // Becomes part of the test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  // (buffer, field position, vector position)
  std::function<void(Bytes&, size_t, size_t)> patch;
  bool verifies;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the bytes of
// the struct.
void PrintTo(const PatchCase& patch, std::ostream* os) { *os << patch.name; }

class RawDataPatchTest : public ::testing::TestWithParam<PatchCase> {};

TEST_P(RawDataPatchTest, VerifiesOnlyWhenTheVectorFits) {
  // 16 zero bytes: a length read 4 bytes off still gives a small value.
  Bytes buf = BuildModel({Bytes(16, 0)});
  const Model* model = GetModel(buf.data());
  const size_t field = testing::FieldPosition(buf, model, Model::VT_RAW_DATA);
  const size_t vector = testing::RawDataPosition(buf, model, Model::VT_RAW_DATA);
  GetParam().patch(buf, field, vector);
  EXPECT_EQ(VerifyModelBuffer(buf.data(), buf.size()), GetParam().verifies);
}

// A length of b.size() - v - 8 ends exactly at the last byte, and one more must fail.
// MisalignedLength stays in range and reads a length of 0, so alignment alone is broken.
// OffsetToTheEnd leaves no room for the length prefix. The wrapping cases catch checks that add
// before comparing: an offset of 2^64 - 8 lands 8 bytes before the field, and a length of 2^64 - 1
// plus the 8-byte prefix comes to 7.
INSTANTIATE_TEST_SUITE_P(
    Patches, RawDataPatchTest,
    ::testing::Values(
        PatchCase{"Unpatched", [](Bytes&, size_t, size_t) {}, true},
        PatchCase{"LengthToTheLastByte",
                  [](Bytes& b, size_t, size_t v) { WriteU64(b, v, b.size() - v - 8); }, true},
        PatchCase{"OffsetZero", [](Bytes& b, size_t f, size_t) { WriteU64(b, f, 0); }, false},
        PatchCase{"MisalignedLength",
                  [](Bytes& b, size_t f, size_t) { WriteU64(b, f, ReadU64(b, f) + 4); }, false},
        PatchCase{"OffsetToTheEnd",
                  [](Bytes& b, size_t f, size_t) { WriteU64(b, f, b.size() - f); }, false},
        PatchCase{"OffsetPastTheEnd",
                  [](Bytes& b, size_t f, size_t) { WriteU64(b, f, b.size() - f + 8); }, false},
        PatchCase{"OffsetWrapsAround",
                  [](Bytes& b, size_t f, size_t) { WriteU64(b, f, ~uint64_t{0} - 7); }, false},
        PatchCase{"LengthPastTheEnd",
                  [](Bytes& b, size_t, size_t v) { WriteU64(b, v, b.size() - v - 7); }, false},
        PatchCase{"LengthWrapsAround",
                  [](Bytes& b, size_t, size_t v) { WriteU64(b, v, ~uint64_t{0}); }, false}),
    [](const ::testing::TestParamInfo<PatchCase>& info) { return std::string(info.param.name); });

TEST(RawDataTest, EveryTruncationFails) {
  // 24 is a multiple of 8, so the buffer ends without padding and even a cut of one byte takes
  // away real data.
  const Bytes full = BuildModel({Sequence(24)});
  ASSERT_TRUE(VerifyModelBuffer(full.data(), full.size()));
  for (size_t size = 0; size < full.size(); ++size) {
    // A copy of its own, so a read past the truncated end is a read past
    // the allocation.
    const Bytes cut(full.begin(), full.begin() + size);
    EXPECT_FALSE(VerifyModelBuffer(cut.data(), cut.size())) << size;
  }
  // A null pointer must be refused even when the size claims there is data.
  EXPECT_FALSE(VerifyModelBuffer(nullptr, full.size()));
}

// A file larger than 2 GiB: the tables stay in front, raw_data takes the
// rest. Only the pages written are touched.
TEST(RawDataTest, BytesBeyondTwoGiBVerify) {
  const Bytes small = BuildModel({Sequence(8)});
  // 9 * 2^28 is 2,415,919,104, above the 2^31 - 1 that a signed 32-bit offset can reach.
  const size_t size = size_t{9} << 28;  // 2.25 GiB
  void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) {
    GTEST_SKIP() << "no address space for a 2.25 GiB mapping";
  }
  auto* data = static_cast<uint8_t*>(map);
  std::copy(small.begin(), small.end(), data);
  // Measured in the small buffer but valid in the mapping too, since the copy starts at its first
  // byte.
  const size_t vector = testing::RawDataPosition(small, GetModel(small.data()), Model::VT_RAW_DATA);
  // Stretches the vector to the end of the mapping, so that vector + 8 + length equals size. That
  // is why verifying with size - 1 has to fail below.
  const uint64_t length = size - vector - 8;
  std::memcpy(data + vector, &length, sizeof(length));

  EXPECT_TRUE(VerifyModelBuffer(data, size));
  const RawDataSpan span = GetRawData(*GetModel(data));
  EXPECT_EQ(span.size, length);
  EXPECT_EQ(span.data, data + vector + 8);
  EXPECT_FALSE(VerifyModelBuffer(data, size - 1));
  // The checks since the mapping use EXPECT, which carries on after a failure. An ASSERT would
  // return early and leak the mapping.
  munmap(map, size);
}

TEST(RawDataTest, ContainerEmbedsModelsInsideRawData) {
  const Bytes first = BuildModel({Sequence(3)});
  const Bytes second = BuildModel({});
  const Bytes buf = BuildContainer({first, second});
  ASSERT_TRUE(VerifyModelsBuffer(buf.data(), buf.size()));

  const Models* models = GetModels(buf.data());
  const RawDataSpan raw = GetRawData(*models);
  RawDataSpan span;
  ASSERT_TRUE(GetEmbeddedModel(*models, 0, &span));
  EXPECT_EQ(Bytes(span.data, span.data + span.size), first);
  EXPECT_EQ(span.data, raw.data);
  ASSERT_TRUE(GetEmbeddedModel(*models, 1, &span));
  EXPECT_EQ(Bytes(span.data, span.data + span.size), second);
  // The second model holds 64-bit fields and is read in place, so it must be aligned within the
  // whole buffer and not just within raw_data.
  EXPECT_EQ((span.data - buf.data()) % 8, 0);
  EXPECT_TRUE(VerifyModelBuffer(span.data, span.size));
  // Two models make 0 and 1 the valid indexes, so 2 is the first one refused.
  EXPECT_FALSE(GetEmbeddedModel(*models, 2, &span));
}

TEST(RawDataTest, ContainerWithAModelOutsideRawDataFails) {
  const Bytes model = BuildModel({});
  const Bytes good = BuildContainer({model});
  const Models* models = GetModels(good.data());
  const auto* entry = models->models()->Get(0);
  const auto size_at = testing::FieldPosition(good, entry, DataHeader::VT_SIZE);
  const auto offset_at = testing::FieldPosition(good, entry, DataHeader::VT_OFFSET);
  const uint64_t raw_size = GetRawData(*models).size;

  struct Case {
    uint64_t offset;
    uint64_t size;
    bool verifies;
  };
  // A range may end exactly at raw_size, and an empty one may start there. The last two cases
  // overflow 64 bits: 8 + (2^64 - 4) gives 4 and (2^64 - 1) + 2 gives 1, so a check on the plain
  // sum would accept them.
  for (const Case& c : {Case{0, raw_size, true}, Case{raw_size, 0, true},
                        Case{0, raw_size + 1, false}, Case{raw_size + 1, 0, false},
                        Case{8, ~uint64_t{0} - 3, false}, Case{~uint64_t{0}, 2, false}}) {
    SCOPED_TRACE(::testing::Message() << c.offset << " " << c.size);
    // The copy has the same layout as the good buffer, so the positions found there still apply.
    Bytes buf = good;
    WriteU64(buf, offset_at, c.offset);
    WriteU64(buf, size_at, c.size);
    EXPECT_EQ(VerifyModelsBuffer(buf.data(), buf.size()), c.verifies);
  }
}

TEST(RawDataTest, ContainerRawDataIsVerified) {
  Bytes buf = BuildContainer({BuildModel({})});
  const Models* models = GetModels(buf.data());
  const size_t vector = testing::RawDataPosition(buf, models, Models::VT_RAW_DATA);
  // Claims as many bytes as the whole buffer holds, although the prefix and the tables in front
  // already use some of them. The model entry still fits the claimed length, so the container's
  // own vector is what fails.
  WriteU64(buf, vector, buf.size());
  EXPECT_FALSE(VerifyModelsBuffer(buf.data(), buf.size()));
}

}  // namespace
}  // namespace vorn::binary
