// The live stream reader on 64 MiB of frames, fed in 16 KiB chunks as the transport hands them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

#include "data.hpp"
#include "logs/log_stream.hpp"

namespace {

constexpr std::size_t kStreamBytes = 64 << 20;
constexpr std::size_t kChunk = 16 << 10;

// Reads the stream of `textPerFrame` bytes of log text a frame into `out`.
void readStream(benchmark::State& state, kovra::Writer& out, std::size_t textPerFrame) {
  const std::string body = bench::streamBody(kStreamBytes, textPerFrame);
  bench::NullWriter unused, err;
  kovra::App app = bench::benchApp(unused, err);
  const kovra::Redactor redact = app.redactor();
  std::size_t idleResets = 0;
  for (auto _ : state) {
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
}

// Arg: the log text carried by one frame. 16 KiB is a busy job's batch; 120 bytes is about one
// line per frame, the worst case for per-frame work.
void BM_LogStreamReader(benchmark::State& state) {
  bench::NullWriter out;
  readStream(state, out, static_cast<std::size_t>(state.range(0)));
  state.counters["stdout_writes"] = static_cast<double>(out.writes / state.iterations());
  state.counters["stdout_bytes"] = static_cast<double>(out.written / state.iterations());
}
BENCHMARK(BM_LogStreamReader)->Arg(16384)->Arg(120)->Unit(benchmark::kMillisecond);

// The same, each line written to /dev/null as the command writes it (one write(2) a line): the
// time between the writes is spent with the caches and branch predictors that the system calls
// leave, which the reader alone does not show.
void BM_LogStreamReaderWriting(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  {
    kovra::FdWriter out(fd, "/dev/null");
    readStream(state, out, static_cast<std::size_t>(state.range(0)));
  }
  ::close(fd);
}
BENCHMARK(BM_LogStreamReaderWriting)->Arg(120)->Unit(benchmark::kMillisecond);

}  // namespace
