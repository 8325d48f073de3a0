// What the trace costs per byte of a transfer: the device takes a few bytes
// at a time, and each handover is one entry.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/trace/trace.h"

namespace {

void BM_TraceKeptInMemory(benchmark::State& state) {
  kavro::Trace trace;
  std::string chunk(static_cast<size_t>(state.range(0)), 'S');
  chunk[chunk.size() - 1] = '\n';
  for (auto _ : state) {
    trace.Sent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TraceKeptInMemory)->Arg(1)->Arg(16)->Arg(64);

void BM_TraceToFile(benchmark::State& state) {
  kavro::Trace trace("/dev/null");
  std::string chunk(static_cast<size_t>(state.range(0)), 'S');
  for (auto _ : state) {
    trace.Sent(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TraceToFile)->Arg(16);

}  // namespace

BENCHMARK_MAIN();
