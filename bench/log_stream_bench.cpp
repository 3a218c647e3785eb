// The live stream reader on 64 MiB of frames, fed in 16 KiB chunks as the transport hands them.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "data.hpp"
#include "logs/log_stream.hpp"

namespace {

constexpr std::size_t kStreamBytes = 64 << 20;
constexpr std::size_t kChunk = 16 << 10;

// Arg: the log text carried by one frame. 16 KiB is a busy job's batch; 120 bytes is about one
// line per frame, the worst case for per-frame work.
void BM_LogStreamReader(benchmark::State& state) {
  const std::size_t textPerFrame = static_cast<std::size_t>(state.range(0));
  const std::string body = bench::streamBody(kStreamBytes, textPerFrame);
  bench::NullWriter out, err;
  kovra::App app = bench::benchApp(out, err);
  const kovra::Redactor redact = app.redactor();
  std::size_t idleResets = 0;
  for (auto _ : state) {
    out.written = out.writes = 0;
    idleResets = 0;
    kovra::LogStreamReader reader(out, redact, std::string(bench::kRunID),
                                  [&idleResets] { ++idleResets; });
    const std::string_view all = body;
    for (std::size_t at = 0; at < all.size() && reader.feed(all.substr(at, kChunk)); at += kChunk) {
    }
    if (!reader.done() || !reader.result()) {
      state.SkipWithError("the stream did not end cleanly");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["frames"] = static_cast<double>(idleResets);
  state.counters["stdout_writes"] = static_cast<double>(out.writes);
  state.counters["stdout_bytes"] = static_cast<double>(out.written);
}
BENCHMARK(BM_LogStreamReader)->Arg(16384)->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace
