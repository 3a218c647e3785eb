// Masking and terminal escaping of log text, and the whole log query without the network.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data.hpp"
#include "logs/workflow_logs.hpp"
#include "net/http.hpp"
#include "platform/config.hpp"
#include "platform/request.hpp"
#include "text/terminal_text.hpp"

namespace {

constexpr std::size_t kTextBytes = 4 << 20;

const char* kindName(bench::LogKind kind) {
  switch (kind) {
    case bench::LogKind::ascii:
      return "ascii";
    case bench::LogKind::ansi:
      return "ansi colour";
    case bench::LogKind::cjk:
      return "cjk";
  }
  return "";
}

// Masking, then terminalText in text mode into one reused buffer, as the log query prints an
// execution's text: a scan for anything to mask, and the masking itself only where it found some
// (one line in 3,000 of the text holds a token).
void BM_RedactTerminalText(benchmark::State& state) {
  const auto kind = static_cast<bench::LogKind>(state.range(0));
  const std::string text = bench::logText(kind, kTextBytes);
  bench::NullWriter out, err;
  const kovra::App app = bench::benchApp(out, err);
  std::string printed;
  const kovra::Redactor redactor = app.redactor();
  // Lines of a few KiB, so that most pieces are clean, as in a log query's pieces.
  constexpr std::size_t kPiece = 4096;
  for (auto _ : state) {
    printed.clear();
    std::string_view rest = text;
    while (!rest.empty()) {
      const std::size_t lf = rest.size() > kPiece ? rest.find('\n', kPiece - 1) : rest.npos;
      const std::string_view piece = rest.substr(0, lf == rest.npos ? rest.size() : lf + 1);
      if (redactor.clean(piece)) {
        kovra::appendTerminalText(printed, piece, /*multiline=*/true);
      } else {
        kovra::appendTerminalText(printed, redactor(piece), /*multiline=*/true);
      }
      rest.remove_prefix(piece.size());
    }
    benchmark::DoNotOptimize(printed.data());
  }
  if (printed.find(bench::kToken) != std::string::npos) state.SkipWithError("token not masked");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kindName(kind));
}
BENCHMARK(BM_RedactTerminalText)
    ->Arg(static_cast<int>(bench::LogKind::ascii))
    ->Arg(static_cast<int>(bench::LogKind::ansi))
    ->Arg(static_cast<int>(bench::LogKind::cjk))
    ->Unit(benchmark::kMillisecond);

// Each half alone, on ASCII text, to show where the time goes: the masking of a whole text, and
// the scan that finds nothing to mask in a text without tokens.
void BM_RedactClean(benchmark::State& state) {
  std::string text = bench::logText(bench::LogKind::ascii, kTextBytes);
  text.resize(text.find(bench::kToken));
  bench::NullWriter out, err;
  const kovra::Redactor redactor = bench::benchApp(out, err).redactor();
  for (auto _ : state) {
    bool clean = redactor.clean(text);
    benchmark::DoNotOptimize(clean);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactClean)->Unit(benchmark::kMillisecond);

void BM_Redact(benchmark::State& state) {
  const std::string text = bench::logText(bench::LogKind::ascii, kTextBytes);
  bench::NullWriter out, err;
  const kovra::App app = bench::benchApp(out, err);
  for (auto _ : state) {
    std::string masked = app.Redact(text);
    benchmark::DoNotOptimize(masked.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Redact)->Unit(benchmark::kMillisecond);

void BM_TerminalText(benchmark::State& state) {
  const auto kind = static_cast<bench::LogKind>(state.range(0));
  const std::string text = bench::logText(kind, kTextBytes);
  std::string printed;
  for (auto _ : state) {
    printed.clear();
    kovra::appendTerminalText(printed, text, /*multiline=*/true);
    benchmark::DoNotOptimize(printed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kindName(kind));
}
BENCHMARK(BM_TerminalText)
    ->Arg(static_cast<int>(bench::LogKind::ascii))
    ->Arg(static_cast<int>(bench::LogKind::ansi))
    ->Arg(static_cast<int>(bench::LogKind::cjk))
    ->Unit(benchmark::kMillisecond);

// Answers every exchange with one fixed 200 body, delivered in 16 KiB pieces like a socket.
class FixedAnswer : public kovra::net::HttpClient {
 public:
  explicit FixedAnswer(std::string body) : body_(std::move(body)) {}
  kovra::net::ExchangeResult exchange(const kovra::net::HttpRequest&, const kovra::CancelContext&,
                                      kovra::net::ResponseSink& sink) override {
    if (!sink.onHeaders(200, {{"Content-Type", "application/json"}}))
      return {kovra::net::Outcome::stopped, true};
    for (std::size_t at = 0; at < body_.size(); at += 16384) {
      if (!sink.onBody(std::string_view(body_).substr(at, 16384)))
        return {kovra::net::Outcome::stopped, true};
    }
    return {kovra::net::Outcome::complete, true};
  }

 private:
  std::string body_;
};

// The log query of one page, from the received body to the written text: the envelope, the
// page's records, masking and escaping. Arg 0: a 4 MiB page whose texts mix the three kinds; 1:
// the same with ASCII log text only; 2: a page of 10,000 small executions.
void BM_LogQueryPage(benchmark::State& state) {
  const bool asciiOnly = state.range(0) == 1;
  const bool manyExecutions = state.range(0) == 2;
  const std::string body = manyExecutions
                               ? bench::manyExecutionsAnswer(10000)
                               : bench::logPageAnswer(kovra::kMaxResponseBytes, "", asciiOnly);
  FixedAnswer client(body);
  bench::NullWriter out, err;
  kovra::App app = bench::benchApp(out, err);
  app.Client = &client;
  kovra::Config config;
  config.Endpoint = "http://127.0.0.1:9";
  const std::string path =
      "/api/v1/workspaces/ws/argoInstances/inst/runs/" + std::string(bench::kRunID) + "/logs";
  const kovra::Redactor redact = app.redactor();
  kovra::LogPrinter printer{out, redact, [&err](std::string_view, std::string_view key) {
                              (void)err.write(std::string(key) + "\n");
                            }};
  auto fetch = [&app, &config](const std::string& pathAndQuery, const kovra::json::Record& data) {
    return kovra::request(app, bench::kToken, "GET", pathAndQuery, std::nullopt, config, data);
  };
  for (auto _ : state) {
    kovra::LogParams params = {{"attempt", "latest"}, {"tailLines", "-1"}};
    out.written = out.writes = 0;
    if (auto ok = kovra::workflowLogs(fetch, printer, path, std::string(bench::kRunID), params);
        !ok) {
      state.SkipWithError(ok.error().isDomain() ? std::string(ok.error().key()).c_str()
                                                : ok.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["stdout_writes"] = static_cast<double>(out.writes);
  state.counters["stdout_bytes"] = static_cast<double>(out.written);
  state.SetLabel(manyExecutions ? "10000 executions" : asciiOnly ? "ascii" : "mixed");
}
BENCHMARK(BM_LogQueryPage)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The one scan that decides clean text and escapes it, as the log query and the live stream call
// it, on text without tokens (taken out of the generated text): a 4 MiB text in one call, or the
// same text cut into texts of a stream frame's line (120 bytes) or an item's text (200 bytes), one
// call each into a buffer emptied before each. Args: the kind of text, each call's length (0:
// the whole text).
void BM_CleanTerminalText(benchmark::State& state) {
  const auto kind = static_cast<bench::LogKind>(state.range(0));
  const auto piece = static_cast<std::size_t>(state.range(1));
  std::string text = bench::logText(kind, kTextBytes);
  for (std::size_t t; (t = text.find(bench::kToken)) != std::string::npos;)
    text.erase(t, bench::kToken.size());
  bench::NullWriter out, err;
  const kovra::Redactor redactor = bench::benchApp(out, err).redactor();
  std::vector<std::string_view> texts;
  for (std::size_t at = 0; at < text.size(); at += piece == 0 ? text.size() : piece)
    texts.push_back(std::string_view(text).substr(at, piece == 0 ? text.size() : piece));
  std::string printed;
  for (auto _ : state) {
    for (std::string_view t : texts) {
      printed.clear();
      if (!kovra::appendCleanTerminalText(printed, t, redactor, /*multiline=*/true)) {
        state.SkipWithError("text not clean");
        return;
      }
      benchmark::DoNotOptimize(printed.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kindName(kind));
}
BENCHMARK(BM_CleanTerminalText)
    ->Args({static_cast<int>(bench::LogKind::ascii), 0})
    ->Args({static_cast<int>(bench::LogKind::cjk), 0})
    ->Args({static_cast<int>(bench::LogKind::ascii), 120})
    ->Args({static_cast<int>(bench::LogKind::ascii), 200})
    ->Unit(benchmark::kMillisecond);

}  // namespace
