/*
 * Measures what a log statement costs its caller, once with the level gate closed and once with
 * the message formatted and thrown away by a null sink. Both cases stream the same values, so the
 * gap between them is the price of building and dispatching a message.
 */
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string>

#include "vorn_log.h"

namespace {

// Debug statements stay closed at the default level: the cost is the gate.
void BM_ClosedStatement(benchmark::State& state) {
  unsetenv("VORN_LOG_LEVEL");
  const std::string name = "buffer";
  int64_t size = 4096;
  for (auto _ : state) {
    VORN_LOG(kDebug) << "copy " << name << " size " << size << " done " << 1.5;
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ClosedStatement);

void BM_OpenStatementToNullSink(benchmark::State& state) {
  unsetenv("VORN_LOG_LEVEL");
  // register_logger throws when the name is taken, hence the drop first. The static makes the swap
  // happen once, though the library may call this function several times.
  static const bool registered = [] {
    spdlog::drop("VORN_LOGGER");
    auto logger = std::make_shared<spdlog::logger>("VORN_LOGGER",
                                                   std::make_shared<spdlog::sinks::null_sink_mt>());
    spdlog::register_logger(logger);
    return true;
  }();
  benchmark::DoNotOptimize(registered);
  const std::string name = "buffer";
  int64_t size = 4096;
  for (auto _ : state) {
    VORN_LOG(kWarn) << "copy " << name << " size " << size << " done " << 1.5;
  }
}
BENCHMARK(BM_OpenStatementToNullSink);

}  // namespace
