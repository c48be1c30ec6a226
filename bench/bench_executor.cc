// The job executor: a producer that runs ahead of its worker is held back by
// the queue bound, and a producer that waits for each job pays one round trip
// through the condition variables, never a polling interval.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "jit/vorn_jit_executor.h"

namespace {

using vorn::Status;
using vorn::jit::Executor;

// Jobs handed in back to back, one SyncDone per batch: the throughput of the
// queue with the producer blocking whenever 32 jobs wait.
void BM_ExecutorBatch(benchmark::State& state) {
  Executor executor;
  executor.Start();
  const int64_t batch = state.range(0);
  const Executor::Job job = [] { return Status::OK; };
  for (auto _ : state) {
    for (int64_t i = 0; i < batch; ++i) {
      executor.RunTask(job);
    }
    Status status = Status::OK;
    executor.SyncDone(status);
    benchmark::DoNotOptimize(status);
  }
  executor.Stop();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ExecutorBatch)->Arg(1)->Arg(32)->Arg(1024)->UseRealTime();

// One job and its SyncDone: the hand-over latency to the worker and back.
void BM_ExecutorRoundTrip(benchmark::State& state) {
  Executor executor;
  executor.Start();
  const Executor::Job job = [] { return Status::OK; };
  uint64_t ticket = 0;
  for (auto _ : state) {
    executor.PushTask(job, ticket);
    Status status = Status::OK;
    executor.SyncDone(status);
    benchmark::DoNotOptimize(status);
  }
  executor.Stop();
}
BENCHMARK(BM_ExecutorRoundTrip)->UseRealTime();

}  // namespace
