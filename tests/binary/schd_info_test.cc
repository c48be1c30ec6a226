/*
 * Writes scheduling blocks with BuildExtCfg and reads them back with ReadExtCfg, checking the
 * stored bytes as well as the accessors. The returned ExtCfg points into the buffer it was read
 * from, so each test keeps the builder or a byte copy alive while using it. Damaged input has to
 * give a null pointer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vorn_schd_info.h"

namespace vorn::binary {
namespace {

// Generated flatbuffers tables inherit Table privately, so a cast is needed to reach CheckField,
// which tells a stored field from a defaulted one.
const flatbuffers::Table* AsTable(const ExtCfg* cfg) {
  return reinterpret_cast<const flatbuffers::Table*>(cfg);
}

// Copies the finished buffer out of the builder, which lets a test cut or change bytes.
std::vector<uint8_t> Bytes(const flatbuffers::FlatBufferBuilder& builder) {
  return {builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize()};
}

TEST(SchdInfoTest, ExecutorAndValuesReadBackInOrder) {
  const std::vector<SchdInfo> infos = {SchdInfo(0, 0, 0, 0), SchdInfo(2, 1, 0x12, 0x3456),
                                       SchdInfo(0, 2, 0, 2)};
  const auto builder = BuildExtCfg(3, infos);
  const std::vector<uint8_t> bytes = Bytes(*builder);
  // A flatbuffer starts with a 4-byte root offset, and the file identifier follows at bytes 4 to
  // 7.
  EXPECT_EQ(std::memcmp(bytes.data() + 4, "QZVB", 4), 0);
  const ExtCfg* cfg = ReadExtCfg(bytes.data(), bytes.size());
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(cfg->executor_id(), 3);
  ASSERT_EQ(cfg->schd_infos()->size(), 3u);
  for (uint32_t i = 0; i < infos.size(); ++i) {
    const SchdInfo* info = cfg->schd_infos()->Get(i);
    EXPECT_EQ(std::memcmp(info, &infos[i], sizeof(SchdInfo)), 0) << i;
  }
  // The byte comparison cannot show which accessor reads which field; this ties id_low to the
  // fourth constructor argument.
  EXPECT_EQ(cfg->schd_infos()->Get(1)->id_low(), 0x3456);
}

// Flatbuffers does not store a scalar equal to its default, so 0 is read back from an absent
// field. The block with executor 1 shows the field present.
TEST(SchdInfoTest, ExecutorZeroIsLeftOutAndReadsZero) {
  const auto zero = BuildExtCfg(0, {SchdInfo(0, 0, 0, 0)});
  const auto one = BuildExtCfg(1, {SchdInfo(0, 0, 0, 0)});
  const ExtCfg* cfg = ReadExtCfg(zero->GetBufferPointer(), zero->GetSize());
  ASSERT_NE(cfg, nullptr);
  EXPECT_FALSE(AsTable(cfg)->CheckField(ExtCfg::VT_EXECUTOR_ID));
  EXPECT_EQ(cfg->executor_id(), 0);
  const ExtCfg* other = ReadExtCfg(one->GetBufferPointer(), one->GetSize());
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(AsTable(other)->CheckField(ExtCfg::VT_EXECUTOR_ID));
}

TEST(SchdInfoTest, EmptyListIsAnEmptyVector) {
  const auto builder = BuildExtCfg(2, {});
  const ExtCfg* cfg = ReadExtCfg(builder->GetBufferPointer(), builder->GetSize());
  ASSERT_NE(cfg, nullptr);
  ASSERT_NE(cfg->schd_infos(), nullptr);
  EXPECT_EQ(cfg->schd_infos()->size(), 0u);
}

// Six bytes cannot hold the root offset and identifier, which take eight, and cutting 8 bytes off
// the end leaves the content incomplete. The identifier is changed last because the earlier checks
// need it intact.
TEST(SchdInfoTest, ReaderRefusesWhatIsNoBlock) {
  const auto builder = BuildExtCfg(1, {SchdInfo(0, 1, 0, 1)});
  std::vector<uint8_t> bytes = Bytes(*builder);
  EXPECT_EQ(ReadExtCfg(nullptr, bytes.size()), nullptr);
  EXPECT_EQ(ReadExtCfg(bytes.data(), 6), nullptr);
  EXPECT_EQ(ReadExtCfg(bytes.data(), bytes.size() - 8), nullptr);
  bytes[4] = 'X';
  EXPECT_EQ(ReadExtCfg(bytes.data(), bytes.size()), nullptr);
}

}  // namespace
}  // namespace vorn::binary
