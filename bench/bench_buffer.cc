// Costs of the buffer paths every tensor copy and model run goes through. An
// allocated lazy buffer must cost one atomic load per data access, a host
// copy one plain memory copy (compare with BM_Memcpy), and a sub-buffer no
// copy of its bytes, whatever its size.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vorn/vorn_buffer.h"
#include "vorn_backend.h"
#include "vorn_buffer_impl.h"

namespace {

void BM_LazyDataOnceAllocated(benchmark::State& state) {
  vorn::Buffer buffer = vorn::Buffer::BufferImpl::CreateLazyHostBuffer(4096);
  benchmark::DoNotOptimize(buffer.Data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.Data());
  }
}
BENCHMARK(BM_LazyDataOnceAllocated);

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(size, 1);
  std::vector<uint8_t> dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_HostCopyFromHost(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> src(size, 1);
  vorn::Buffer buffer = vorn::Buffer::CreateHostBuffer(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.CopyFromHost(src.data(), size, 0));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HostCopyFromHost)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_HostBufferCopy(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  vorn::Buffer src = vorn::Buffer::CreateHostBuffer(size);
  vorn::Buffer dst = vorn::Buffer::CreateHostBuffer(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn::binary::DeviceBase::BufferCopy(src, dst, nullptr, true));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HostBufferCopy)->Arg(64)->Arg(4096)->Arg(1 << 20);

void BM_SubBuffer(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  vorn::Buffer origin = vorn::Buffer::CreateHostBuffer(size);
  for (auto _ : state) {
    vorn::Buffer sub = origin.GetSubBuffer(size / 2, size / 4);
    benchmark::DoNotOptimize(sub.Data());
  }
}
BENCHMARK(BM_SubBuffer)->Arg(4096)->Arg(1 << 24);

}  // namespace
