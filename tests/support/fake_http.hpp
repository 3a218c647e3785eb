#pragma once

// A scripted net::HttpClient for unit tests, and an App wired to it.
//
// Rules of FakeHttpClient::exchange, which mirror the real transport:
//  1. Every request is recorded (a copy) before anything else.
//  2. Each exchange takes the next scripted FakeResponse; with none left, or when the script
//     says `connectFails`, it fails without headers.
//  3. Every wait (headersDelay, a chunk's delay, holding the stream open) ends early with
//     Outcome::cancelled when `ctx` is cancelled, and with Outcome::timedOut when the request's
//     idle deadline, its total limit, or (before headers) its response-header limit passes.
//  4. A sink returning false ends the exchange with Outcome::stopped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/writer.hpp"
#include "i18n/catalogue.hpp"
#include "net/http.hpp"
#include "platform/app.hpp"

namespace kovra::test {

using namespace std::chrono_literals;

struct FakeChunk {
  std::chrono::milliseconds delay{0};  // waited before this piece is delivered
  std::string data;
};

struct FakeResponse {
  bool connectFails = false;
  TransportFault connectFault;  // what a failed connection reports
  std::chrono::milliseconds headersDelay{0};
  int status = 200;
  net::Headers headers;
  std::vector<FakeChunk> chunks;
  // After the last chunk: end the body (false) or wait until cancelled or timed out (true).
  bool holdOpen = false;
  // How the exchange ends once every chunk was delivered and nothing is held open.
  net::Outcome end = net::Outcome::complete;
  // Called after chunk i was delivered, while the exchange is still running.
  std::function<void(std::size_t)> afterChunk;

  // A 200 answer whose body is the platform envelope around `data`.
  static FakeResponse envelope(std::string_view data) {
    FakeResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.chunks = {{0ms, R"({"success":true,"data":)" + std::string(data) + "}"}};
    return r;
  }
  // A 200 event stream with the protocol header.
  static FakeResponse eventStream(std::vector<FakeChunk> chunks) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"X-Argo-Log-Protocol", "1"}};
    r.chunks = std::move(chunks);
    return r;
  }
};

class FakeHttpClient : public net::HttpClient {
 public:
  std::vector<net::HttpRequest> requests;
  std::deque<FakeResponse> script;

  // Queues a plain answer: `status` with `body` delivered in one piece.
  void answer(int status, std::string body) {
    FakeResponse r;
    r.status = status;
    r.chunks = {{std::chrono::milliseconds(0), std::move(body)}};
    script.push_back(std::move(r));
  }

  net::ExchangeResult exchange(const net::HttpRequest& request, const CancelContext& ctx,
                               net::ResponseSink& sink) override {
    requests.push_back(request);
    net::ExchangeResult result;
    if (script.empty()) return result;
    FakeResponse r = std::move(script.front());
    script.pop_front();
    if (r.connectFails) {
      result.fault = r.connectFault;
      return result;
    }

    const auto start = net::Clock::now();
    // Waits `d` (forever when nullopt) unless the context or a limit ends the exchange first.
    auto wait = [&](std::optional<std::chrono::milliseconds> d,
                    bool headersDone) -> std::optional<net::Outcome> {
      const auto until = net::Clock::now() + d.value_or(0ms);
      for (;;) {
        auto now = net::Clock::now();
        if (ctx.cancelled()) return net::Outcome::cancelled;
        if (request.idle && now >= request.idle->at) return net::Outcome::timedOut;
        if (request.total.count() && now >= start + request.total) return net::Outcome::timedOut;
        if (!headersDone && request.responseHeaders.count() &&
            now >= start + request.responseHeaders)
          return net::Outcome::timedOut;
        if (d && now >= until) return std::nullopt;
        std::this_thread::sleep_for(1ms);
      }
    };

    if (auto failed = wait(r.headersDelay, false)) {
      result.outcome = *failed;
      return result;
    }
    result.headersReceived = true;
    result.outcome = net::Outcome::stopped;
    if (!sink.onHeaders(r.status, r.headers)) return result;
    for (std::size_t i = 0; i < r.chunks.size(); ++i) {
      if (auto failed = wait(r.chunks[i].delay, true)) {
        result.outcome = *failed;
        return result;
      }
      if (!sink.onBody(r.chunks[i].data)) return result;
      if (r.afterChunk) r.afterChunk(i);
    }
    if (r.holdOpen) {
      result.outcome = *wait(std::nullopt, true);
      return result;
    }
    result.outcome = r.end;
    return result;
  }
};

// Keeps every write separately, so tests can check how output was split into writes.
class RecordingWriter : public Writer {
 public:
  Result<void> write(std::string_view bytes) override {
    if (failAfter >= 0 && static_cast<int>(writes.size()) >= failAfter)
      return Error("write /dev/stdout: broken pipe");
    writes.emplace_back(bytes);
    data.append(bytes);
    return {};
  }
  std::vector<std::string> writes;
  std::string data;
  int failAfter = -1;  // fail every write after this many succeeded (-1: never)
};

// The wall clock of every FakeApp: 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kFixedNow = 1'767'225'600'000;

// An App over recording writers, the fake client and a process context. Its environment is
// `env` (unset and empty read alike); ARGO_TOKEN starts as `argoToken`. Its clock reads `now`,
// kFixedNow unless a test moves it.
struct FakeApp {
  explicit FakeApp(std::string argoToken = "") {
    i18n::load();
    env["ARGO_TOKEN"] = std::move(argoToken);
    app.Out = &out;
    app.Err = &err;
    app.Client = &client;
    app.Context = &process;
    app.Getenv = [this](std::string_view name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    app.Now = [this] { return now; };
  }
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  std::map<std::string, std::string, std::less<>> env;
  std::int64_t now = kFixedNow;
  RecordingWriter out, err;
  FakeHttpClient client;
  CancelContext process;
  App app;
};

}  // namespace kovra::test
