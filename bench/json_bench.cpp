// The JSON reader and writer on whole 4 MiB platform answers.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "base/json.hpp"
#include "data.hpp"
#include "logs/workflow_logs.hpp"

namespace {

constexpr std::size_t kAnswerBytes = 4 << 20;

const std::string& logPage() {
  static const std::string answer = bench::logPageAnswer(kAnswerBytes);
  return answer;
}

const std::string& runList() {
  static const std::string answer = bench::runListAnswer(kAnswerBytes);
  return answer;
}

const std::string& answer(std::int64_t which) { return which == 0 ? logPage() : runList(); }

// The log query's decoding of one page, as the command reads it: the envelope and, in the same
// pass, `data` with its items decoded one by one into one record (without rendering them).
void BM_LogQueryDecode(benchmark::State& state) {
  const std::string& body = logPage();
  std::size_t logBytes = 0;
  kovra::NodeLogs item;
  const kovra::json::Record itemRecord = item.record();
  for (auto _ : state) {
    bool success = false;
    std::string code;
    auto envelope = kovra::json::Record().field("success", &success).field("code", &code);
    std::string runID, status;
    bool present = false;
    std::size_t items = 0;
    logBytes = 0;
    auto page = kovra::json::Record()
                    .field("runId", &runID)
                    .field("status", &status)
                    .arrayAsRead(
                        "items",
                        [&](kovra::json::Element& e) -> kovra::Result<void> {
                          item.clear();
                          if (auto ok = e.decode(itemRecord); !ok) return ok;
                          ++items;
                          logBytes += item.Logs.size();
                          return {};
                        },
                        [&] { items = logBytes = 0; }, &present);
    if (!kovra::json::decodeMember(body, envelope, "data", page, [&] { return success; }) ||
        !success || !present || items == 0) {
      state.SkipWithError("page rejected");
      return;
    }
    benchmark::DoNotOptimize(item.Logs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["answer_bytes"] = static_cast<double>(body.size());
  state.counters["log_bytes"] = static_cast<double>(logBytes);
}
BENCHMARK(BM_LogQueryDecode)->Unit(benchmark::kMillisecond);

// Generic decoding, as `output` reads a platform answer: 0 = a log page (long strings), 1 = a
// run list (many small members).
void BM_ParseGeneric(benchmark::State& state) {
  const std::string& body = answer(state.range(0));
  for (auto _ : state) {
    auto parsed = kovra::json::parse(body);
    if (!parsed) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(parsed->kind());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetLabel(state.range(0) == 0 ? "log page" : "run list");
}
BENCHMARK(BM_ParseGeneric)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The indented writer on a decoded answer; bytes are those of the written text.
void BM_WriteIndented(benchmark::State& state) {
  auto parsed = kovra::json::parse(answer(state.range(0)));
  if (!parsed) {
    state.SkipWithError("parse failed");
    return;
  }
  std::size_t written = 0;
  for (auto _ : state) {
    std::string text = kovra::json::write(*parsed, kovra::json::Layout::indented);
    written = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
  state.SetLabel(state.range(0) == 0 ? "log page" : "run list");
}
BENCHMARK(BM_WriteIndented)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What `workflow get` does with its answer's data: decode, indent, mask, write.
void BM_OutputAnswer(benchmark::State& state) {
  const std::string_view data = bench::envelopeData(answer(state.range(0)));
  bench::NullWriter out, err;
  kovra::App app = bench::benchApp(out, err);
  for (auto _ : state) {
    if (!app.outputRaw(data)) {
      state.SkipWithError("output failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.SetLabel(state.range(0) == 0 ? "log page" : "run list");
}
BENCHMARK(BM_OutputAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What `workflow list --all` does with each page it prints: the page's runs, already read,
// indented two levels in; bytes are those of the page.
void BM_ReindentListPage(benchmark::State& state) {
  const std::string page = bench::listPageAnswer(100, 0, "");
  const std::string_view data = bench::envelopeData(page);
  std::string out;
  for (auto _ : state) {
    out.clear();
    kovra::json::appendReindented(out, data, 1);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_ReindentListPage)->Unit(benchmark::kMicrosecond);

}  // namespace
