// Element-wise casts of every type pair over 16 Mi elements, and block-wise
// quantisation and dequantisation of a 4096 x 4096 tensor in blocks of 64
// elements. bench/bench_convert_numpy.py runs this binary and times numpy on
// the same work, printing the ratios.

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vorn_convert.h"

namespace {

// Equal to kSide * kSide (4096 * 4096 = 16,777,216), so the cast and block cases report items per
// second over the same number of elements.
constexpr uint64_t kCastElements = uint64_t{16} << 20;
constexpr int64_t kSide = 4096;
// Has to divide kSide, so that a block never straddles two rows: 4096 / 64 gives 64 blocks in a
// row and 262,144 in the tensor.
constexpr int64_t kBlock = 64;

constexpr size_t kHugePage = size_t{2} << 20;

// Large arrays on transparent huge pages where the system offers them, as
// numpy allocates its own, so that both sides pay the same for address
// translation.
struct FreeDeleter {
  void operator()(uint8_t* data) const { std::free(data); }
};

class Bytes {
 public:
  // The allocation is rounded up to whole huge pages, because aligned_alloc wants a size that is a
  // multiple of its alignment: 1 byte takes 2 MiB, while 16 MiB stays as it is. size_ keeps the
  // size asked for, which the benchmarks pass on as the byte count.
  explicit Bytes(size_t size, uint8_t fill)
      : size_(size),
        data_(static_cast<uint8_t*>(
            std::aligned_alloc(kHugePage, (size + kHugePage - 1) / kHugePage * kHugePage))) {
    if (data_ == nullptr) {
      throw std::bad_alloc();
    }
    // The advice has to come before the memset, whose writes are what fault the pages in. The
    // result is ignored because a refusal only leaves pages of the ordinary size.
    madvise(data_.get(), (size + kHugePage - 1) / kHugePage * kHugePage, MADV_HUGEPAGE);
    // Writing every byte here also keeps first-touch page faults out of the timed loops.
    std::memset(data_.get(), fill, size);
  }
  uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[], FreeDeleter> data_;
};

constexpr vorn::DataType kTypes[] = {vorn::INT8,  vorn::UINT8,  vorn::INT16,   vorn::UINT16,
                                     vorn::INT32, vorn::UINT32, vorn::FLOAT16, vorn::FLOAT32};

// Source elements in a range that every destination type can hold in part:
// random integer patterns, floats in [-1000, 1000).
Bytes MakeSource(vorn::DataType dtype, uint64_t count) {
  Bytes bytes(count * vorn::DataTypeSize(dtype), 0);
  std::mt19937 random(42);
  std::uniform_real_distribution<float> real(-1000.0f, 1000.0f);
  for (uint64_t i = 0; i < count; ++i) {
    if (dtype == vorn::FLOAT32) {
      const float value = real(random);
      std::memcpy(bytes.data() + 4 * i, &value, 4);
    } else if (dtype == vorn::FLOAT16) {
      const uint16_t value = vorn::FloatToHalf(real(random));
      std::memcpy(bytes.data() + 2 * i, &value, 2);
    } else {
      const uint32_t value = random();
      // Takes the leading bytes of a 32-bit draw, one for INT8 and four for UINT32. An integer
      // type wider than 4 bytes in kTypes would read past `value`.
      std::memcpy(bytes.data() + vorn::DataTypeSize(dtype) * i, &value, vorn::DataTypeSize(dtype));
    }
  }
  return bytes;
}

void BM_Cast(benchmark::State& state, vorn::DataType src, vorn::DataType dst) {
  const Bytes in = MakeSource(src, kCastElements);
  Bytes out(kCastElements * vorn::DataTypeSize(dst), 1);
  for (auto _ : state) {
    // The length is the size of the source in bytes, not an element count: FLOAT16 passes 32 MiB
    // for its 16 Mi elements, whatever the destination type.
    if (!vorn::CastWithType(src, dst, in.data(), out.data(), in.size())) {
      state.SkipWithError("cast refused");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kCastElements));
}

// Strides in bytes of an unpadded kSide x kSide tensor, outer dimension first: FLOAT32 gives
// {16384, 4} and INT8 {4096, 1}.
vorn::I64_VEC DenseStrides(vorn::DataType dtype) {
  const auto element = static_cast<int64_t>(vorn::DataTypeSize(dtype));
  return {kSide * element, element};
}

void BM_Blocks(benchmark::State& state, vorn::QuantMode mode, vorn::DataType src,
               vorn::DataType dst) {
  const uint64_t count = kSide * kSide;
  const Bytes in = MakeSource(src, count);
  Bytes out(count * vorn::DataTypeSize(dst), 1);
  const uint64_t blocks = count / kBlock;
  std::mt19937 random(7);
  // The lower bound of 0.5 keeps scales away from zero, so neither direction can meet a division
  // by zero.
  std::uniform_real_distribution<float> scale(0.5f, 16.0f);
  std::uniform_real_distribution<float> zero(-8.0f, 8.0f);
  std::vector<float> scales(blocks);
  std::vector<float> zero_points(blocks);
  for (uint64_t k = 0; k < blocks; ++k) {
    scales[k] = scale(random);
    zero_points[k] = zero(random);
  }
  const vorn::I64_VEC shape = {kSide, kSide};
  // A block is one row high and 64 columns wide, so each scale and zero point serves 64 adjacent
  // elements. `blocks` must match this shape, since it sets the length of both vectors.
  const vorn::I64_VEC block_shape = {1, kBlock};
  // The mode is a template argument, so the instance is picked once here and the timed loop has no
  // mode to test.
  const auto convert =
      mode == vorn::Quant ? vorn::BlockScaleAdd<vorn::Quant> : vorn::BlockScaleAdd<vorn::Dequant>;
  for (auto _ : state) {
    if (!convert(src, dst, in.data(), out.data(), shape, DenseStrides(src), DenseStrides(dst),
                 block_shape, scales, zero_points)) {
      state.SkipWithError("block conversion refused");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

// The initialiser runs before main, so the cases exist by the time the library looks for
// benchmarks to run. The two loops register 8 * 8 = 64 casts, same-type pairs included.
const bool kRegistered = [] {
  for (vorn::DataType src : kTypes) {
    for (vorn::DataType dst : kTypes) {
      const std::string name =
          "BM_Cast/" + vorn::DataTypeToString(src) + "/" + vorn::DataTypeToString(dst);
      benchmark::RegisterBenchmark(name.c_str(), BM_Cast, src, dst)->Unit(benchmark::kMillisecond);
    }
  }
  const struct {
    const char* name;
    vorn::QuantMode mode;
    vorn::DataType src;
    vorn::DataType dst;
  } block_cases[] = {
      {"BM_Quant/FLOAT32/INT8", vorn::Quant, vorn::FLOAT32, vorn::INT8},
      {"BM_Quant/FLOAT32/FLOAT16", vorn::Quant, vorn::FLOAT32, vorn::FLOAT16},
      {"BM_Dequant/INT8/FLOAT32", vorn::Dequant, vorn::INT8, vorn::FLOAT32},
      {"BM_Dequant/FLOAT16/FLOAT32", vorn::Dequant, vorn::FLOAT16, vorn::FLOAT32},
  };
  for (const auto& block_case : block_cases) {
    benchmark::RegisterBenchmark(block_case.name, BM_Blocks, block_case.mode, block_case.src,
                                 block_case.dst)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
