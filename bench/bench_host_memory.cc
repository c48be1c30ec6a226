// Host allocation: the default fill (zero bytes) costs one write of the
// block, as much as malloc followed by memset.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "vorn_host_memory.h"

namespace {

void BM_HostMalloc(benchmark::State& state) {
  unsetenv("VORN_IO_LAZY_MODE");
  unsetenv("VORN_HOST_MEM_INIT");
  const uint64_t size = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    void* memory = nullptr;
    vorn::host::Malloc(&memory, size);
    benchmark::DoNotOptimize(memory);
    std::free(memory);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HostMalloc)->Range(4 << 10, 16 << 20);

void BM_MallocMemset(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* memory = std::malloc(size);
    std::memset(memory, 0, size);
    benchmark::DoNotOptimize(memory);
    std::free(memory);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MallocMemset)->Range(4 << 10, 16 << 20);

}  // namespace
