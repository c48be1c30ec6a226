// Copies between host layouts against memcpy of the same bytes: a contiguous
// Tensor::CopyTo of 64 MiB, COrderAlignCopy from rows of 4000 bytes to rows
// of 4096 bytes, and TransposeH2H of a 4096 x 4096 FLOAT32 matrix. Compare
// the bytes_per_second of each case with its Memcpy* neighbour.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vorn/vorn_tensor.h"
#include "vorn_copy_kernels.h"

namespace {

constexpr int64_t kContiguousElements = int64_t{16} << 20;  // 64 MiB of FLOAT32
constexpr int64_t kRows = 4096;
constexpr int64_t kRowBytes = 4000;
// Each destination row is 4000 bytes of data and 96 of padding, so the pitched copy cannot be
// merged into one memcpy.
constexpr int64_t kPitch = 4096;
constexpr int64_t kSide = 4096;

// Memory that has been written once, so that no page fault falls into the
// timed loop.
std::vector<uint8_t> Touched(size_t size, uint8_t value) {
  return std::vector<uint8_t>(size, value);
}

// The baseline behind the three BM_Memcpy* cases; `size` is in bytes and has to equal what the
// neighbouring case reports as processed, or their rates do not compare.
void Memcpy(benchmark::State& state, size_t size) {
  const std::vector<uint8_t> src = Touched(size, 1);
  std::vector<uint8_t> dst = Touched(size, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    // Lets the destination pointer escape, so that with the clobber below the compiler has to
    // carry out each memcpy although nobody reads the result.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_MemcpyContiguous(benchmark::State& state) { Memcpy(state, kContiguousElements * 4); }

void BM_CopyToContiguous(benchmark::State& state) {
  const vorn::TensorInfo info =
      vorn::TensorInfo::CreateNDInfo({kContiguousElements}, vorn::FLOAT32);
  // Both vectors are declared before the tensors that receive their pointers, so the memory
  // outlives the tensors.
  std::vector<uint8_t> src_bytes = Touched(info.MemSize(), 1);
  std::vector<uint8_t> dst_bytes = Touched(info.MemSize(), 0);
  const vorn::Tensor src = vorn::Tensor::CreateHostTensor(info, src_bytes.size(), src_bytes.data());
  vorn::Tensor dst = vorn::Tensor::CreateHostTensor(info, dst_bytes.size(), dst_bytes.data());
  for (auto _ : state) {
    if (src.CopyTo(dst) != vorn::Status::OK) {
      state.SkipWithError("CopyTo failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(info.Size()));
}

// Counts data only, 4096 * 4000 = 16,384,000 bytes, the same figure the pitched case reports; its
// padding is left out on both sides.
void BM_MemcpyPitched(benchmark::State& state) { Memcpy(state, kRows * kRowBytes); }

void BM_COrderAlignCopyPitched(benchmark::State& state) {
  const std::vector<uint8_t> src = Touched(kRows * kRowBytes, 1);
  std::vector<uint8_t> dst = Touched(kRows * kPitch, 0);
  // The inner dimension is given in bytes, which makes the element size 1 and both inner strides
  // 1. Only the outer strides differ: row 1 starts at byte 4000 in the source and at 4096 in the
  // destination.
  const std::vector<int64_t> shape = {kRows, kRowBytes};
  const std::vector<int64_t> src_stride = {kRowBytes, 1};
  const std::vector<int64_t> dst_stride = {kPitch, 1};
  // COrderAlignCopy decides how to split the work and calls this with byte offsets and a size for
  // each piece. The captured raw pointers hold because neither vector is resized afterwards.
  const vorn::RunCopyFn copy = [from = src.data(), to = dst.data()](
                                   uint64_t src_off, uint64_t dst_off, uint64_t size) {
    std::memcpy(to + dst_off, from + src_off, size);
    return vorn::Status::OK;
  };
  for (auto _ : state) {
    const vorn::Status status = vorn::COrderAlignCopy(
        shape.data(), shape.size(), src.size(), src_stride.data(), dst_stride.data(), 0, 0, copy);
    if (status != vorn::Status::OK) {
      state.SkipWithError("COrderAlignCopy failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kRows * kRowBytes);
}

void BM_MemcpyTranspose(benchmark::State& state) { Memcpy(state, kSide * kSide * 4); }

void BM_TransposeH2HFloat32(benchmark::State& state) {
  const std::vector<uint8_t> src = Touched(kSide * kSide * 4, 1);
  std::vector<uint8_t> dst = Touched(kSide * kSide * 4, 0);
  const std::vector<int64_t> shape = {kSide, kSide};
  const std::vector<int64_t> src_stride = {kSide * 4, 4};
  // Both stride lists follow the source's axes, and swapping them is what makes this a transpose.
  // Element (1, 2) is read at 1 * 16384 + 2 * 4 = 16392 and written at 1 * 4 + 2 * 16384 = 32772.
  const std::vector<int64_t> dst_stride = {4, kSide * 4};
  for (auto _ : state) {
    const vorn::Status status =
        vorn::TransposeH2H(shape.data(), shape.size(), src.data(), dst.data(), src_stride.data(),
                           dst_stride.data(), vorn::FLOAT32);
    if (status != vorn::Status::OK) {
      state.SkipWithError("TransposeH2H failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSide * kSide * 4);
}

}  // namespace

// UseRealTime bases the rates on wall-clock time instead of the main thread's CPU time, so a copy
// that used other threads would still be measured fairly. All six cases need the same setting to
// stay comparable.
BENCHMARK(BM_MemcpyContiguous)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyToContiguous)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyPitched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_COrderAlignCopyPitched)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyTranspose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TransposeH2HFloat32)->Unit(benchmark::kMillisecond)->UseRealTime();
