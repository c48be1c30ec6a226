// The profiler: with sampling off a measured operation costs one flag test;
// with it on, a sample costs two counter reads and one short lock.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include "vorn_profiler.h"

namespace {

void BM_ScopedProfileOff(benchmark::State& state) {
  unsetenv("VORN_LOG_LEVEL");
  vorn::TimeProfiler<double> profiler;
  for (auto _ : state) {
    vorn::ScopedTimeProfile scope(&profiler);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ScopedProfileOff);

void BM_TimeSample(benchmark::State& state) {
  vorn::TimeProfiler<double> profiler;
  for (auto _ : state) {
    profiler.Record(vorn::ReadPerformanceCounter());
  }
}
BENCHMARK(BM_TimeSample)->ThreadRange(1, 8);

void BM_BandwidthSample(benchmark::State& state) {
  static vorn::BandwidthRecord record;
  for (auto _ : state) {
    record.Update(4096, 1.5);
  }
}
BENCHMARK(BM_BandwidthSample)->ThreadRange(1, 8);

}  // namespace
