/*
 * Exercises CurlClient against servers on the loopback interface: RawServer scripts answer with
 * exact bytes or misbehave on purpose, while httplib servers serve ordinary routes. Each test
 * drives an exchange into a RecordingSink and checks the ExchangeResult's outcome, headersReceived
 * flag and fault fields. guarded runs an exchange under a Watchdog, so a hang ends as
 * Outcome::cancelled after ten seconds instead of stalling the suite. ScopedEnv pins the proxy
 * variables for the tests that depend on them. The TLS fixture makes its certificates once per
 * suite with the openssl command. Some tests reuse one client across cases to check what it
 * carries between exchanges; others make a fresh client per case.
 */
#include "net/curl_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_server.hpp"

namespace kovra::net {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::RawServer;

// 4 * 1024 * 1024 = 4194304 bytes: the body bound in ASinkThatStopsBoundsTheBody, whose /over
// route serves twice this.
constexpr std::size_t kFourMiB = 4 * 1024 * 1024;

// Keeps what arrives. Like the platform request it keeps at most `limit` + 1 body bytes and
// asks to stop once it holds more than `limit`. With `idle` set, every call restarts it.
struct RecordingSink : ResponseSink {
  // Counts onHeaders calls, so tests can check that the final header block arrives exactly once
  // and that none arrives before a failure.
  int headerCalls = 0;
  int status = 0;
  Headers headers;
  std::string body;
  // The default is 2^40, far above any body served here, so the sink only asks to stop when a test
  // lowers it.
  std::size_t limit = std::size_t{1} << 40;
  // When set, both callbacks restart this deadline with idlePeriod, so each piece of a flowing
  // stream pushes it forward.
  Deadline* idle = nullptr;
  Clock::duration idlePeriod{};
  // Atomic because the canceller thread and the server scripts poll it while the exchange thread
  // sets it.
  std::atomic<bool> bodySeen{false};  // for other threads to wait on

  bool onHeaders(int s, const Headers& h) override {
    ++headerCalls;
    status = s;
    headers = h;
    if (idle) idle->restart(idlePeriod);
    return true;
  }
  bool onBody(std::string_view chunk) override {
    if (idle) idle->restart(idlePeriod);
    // Keeps at most limit + 1 bytes in total. With limit 4194304 and 4194300 bytes held, a 16-byte
    // chunk adds min(16, 4194305 - 4194300) = 5 bytes. Since body never exceeds limit + 1, the
    // subtraction cannot wrap.
    body.append(chunk.substr(0, std::min(chunk.size(), limit + 1 - body.size())));
    bodySeen = true;
    // Returning false is how the sink asks the client to stop; the exchange then ends as
    // Outcome::stopped.
    return body.size() <= limit;
  }
};

// Waits until `ready` holds, for ten seconds at most.
void waitUntil(const std::function<bool()>& ready) {
  // Polls every 2 ms. After ten seconds it returns even though ready() still fails, leaving the
  // test's own expectations to report the miss.
  for (auto until = Clock::now() + 10s; !ready() && Clock::now() < until;)
    std::this_thread::sleep_for(2ms);
}

// total defaults to 0s; the time-limit cases below pass 0ms where another limit is meant to end
// the exchange.
HttpRequest get(std::string url, Clock::duration total = 0s) {
  HttpRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.total = total;
  return request;
}

// Cancels a context when a test's exchange runs far longer than it may, so that a broken
// client shows as Outcome::cancelled instead of a hung test or a borrowed time-out.
class Watchdog {
 public:
  // The thread starts in the initializer and waits up to ten seconds for done_. It cancels ctx
  // only if that wait times out; the predicate also covers a notify that comes before the wait
  // begins.
  explicit Watchdog(CancelContext& ctx)
      : thread_([this, &ctx] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, 10s, [this] { return done_; })) ctx.cancel();
        }) {}
  // done_ is set under the lock before notifying, so the thread leaves wait_for at once. The join
  // ensures it no longer touches ctx once the destructor returns.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last, so the mutex, condition variable and done_ already exist when the thread's
  // lambda first uses them.
  std::thread thread_;
};

ExchangeResult guarded(HttpClient& client, const HttpRequest& request, ResponseSink& sink) {
  // ctx is declared before the watchdog, so the watchdog is destroyed first and its thread is
  // joined while ctx still lives.
  CancelContext ctx;
  Watchdog watchdog(ctx);
  return client.exchange(request, ctx, sink);
}

// Sets (or, with nullopt, removes) one environment variable for the life of the object.
class ScopedEnv {
 public:
  // Records the previous value before changing it, so the destructor can restore it; a variable
  // that was absent is removed again.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // getenv's pointer is copied at once, because the setenv or unsetenv that follows may
    // invalidate it.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied: callers pass string literals, which outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// An httplib server on 127.0.0.1 at an ephemeral port, serving from a thread of its own.
template <typename Server>
class Running {
 public:
  template <typename... Args>
  explicit Running(std::function<void(Server&)> routes, Args&&... args)
      : server_(std::forward<Args>(args)...) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Running() {
    // stop must come before the join, or listen_after_bind would never return and the join would
    // hang.
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Declared before thread_, so the server is fully built before the listening thread starts.
  Server server_;
  int port_ = 0;
  std::thread thread_;
};

// A script that answers every request on a connection with `response`, recording them.
struct AnsweringScript {
  explicit AnsweringScript(std::string r) : response(std::move(r)) {}
  std::string response;
  std::mutex mutex;
  std::vector<std::string> requests;

  // Answers each request on a connection with the same response until readRequest yields an empty
  // string or a send fails. One connection can therefore carry several exchanges, which the
  // connection-reuse check relies on.
  RawServer::Script script() {
    return [this](RawConnection& c) {
      for (;;) {
        std::string request = c.readRequest();
        if (request.empty()) return;
        {
          // The script runs on the server's thread while the test reads requests through last(),
          // so both sides take the mutex.
          std::lock_guard lock(mutex);
          requests.push_back(request);
        }
        if (!c.send(response)) return;
      }
    };
  }
  // Returns a copy taken under the lock, or an empty string when nothing has arrived.
  std::string last() {
    std::lock_guard lock(mutex);
    return requests.empty() ? std::string() : requests.back();
  }
};

// Compares the exact bytes on the wire. Header order and case are kept, Host follows the request
// line, and Content-Length follows the given headers only when there is a body.
TEST(CurlClient, SendsExactlyTheRequestItIsGiven) {
  AnsweringScript answer{"HTTP/1.1 204 No Content\r\n\r\n"};
  RawServer server(answer.script());
  // The port is part of Host because the server does not listen on a default port.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  // 1024 * 1024 + 1 = 1048577 bytes, which the expected request declares as Content-Length:
  // 1048577 with no Expect header.
  const std::string big(1024 * 1024 + 1, 'b');  // large enough for curl to want 100-continue
  const Headers platform = {{"Authorization", "Bearer tok"},
                            {"Content-Type", "application/json"},
                            {"Accept", "application/json"},
                            {"Accept-Language", "en-US"}};
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    Headers headers;
    std::optional<std::string> body;
    std::string expected;
  };
  // POST with "{}" gains Content-Length: 2; GET and DELETE without a body gain none; X-Empty's
  // empty value is sent as "X-Empty:" with nothing after the colon.
  const Case cases[] = {
      {"get", "GET", "/api/v1/runs?a=1&b=2", platform, std::nullopt,
       "GET /api/v1/runs?a=1&b=2 HTTP/1.1\r\n" + host +
           "Authorization: Bearer tok\r\nContent-Type: application/json\r\n"
           "Accept: application/json\r\nAccept-Language: en-US\r\n\r\n"},
      {"post", "POST", "/api/v1/runs/r1/stop", platform, "{}",
       "POST /api/v1/runs/r1/stop HTTP/1.1\r\n" + host +
           "Authorization: Bearer tok\r\nContent-Type: application/json\r\n"
           "Accept: application/json\r\nAccept-Language: en-US\r\nContent-Length: 2\r\n\r\n{}"},
      {"delete", "DELETE", "/api/v1/runs/r1", platform, std::nullopt,
       "DELETE /api/v1/runs/r1 HTTP/1.1\r\n" + host +
           "Authorization: Bearer tok\r\nContent-Type: application/json\r\n"
           "Accept: application/json\r\nAccept-Language: en-US\r\n\r\n"},
      {"no headers at all", "GET", "/", {}, std::nullopt, "GET / HTTP/1.1\r\n" + host + "\r\n"},
      {"large body, nothing of curl's own",
       "POST",
       "/big",
       {{"X-Empty", ""}},
       big,
       "POST /big HTTP/1.1\r\n" + host + "X-Empty:\r\nContent-Length: 1048577\r\n\r\n" + big},
  };
  // One client serves all five cases, so the closing count of one connection shows reuse across
  // every exchange.
  CurlClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request = get(server.url(c.target));
    request.method = c.method;
    request.headers = c.headers;
    request.body = c.body;
    RecordingSink sink;
    ExchangeResult result = guarded(client, request, sink);
    EXPECT_EQ(result.outcome, Outcome::complete);
    EXPECT_TRUE(result.headersReceived);
    EXPECT_EQ(sink.status, 204);
    EXPECT_EQ(answer.last(), c.expected);
  }
  // One client keeps its connection between exchanges.
  EXPECT_EQ(server.connections(), 1);
}

TEST(CurlClient, DeliversTheFinalHeaderBlockOnceWithRepeatsAndCase) {
  // The interim 100 carries a header of its own. The sink must see only the 201 block, once, with
  // both X-Twice lines kept in order and in the case they were sent.
  RawServer server([](RawConnection& c) {
    c.readRequest();
    c.send(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 201 Created\r\nX-Twice: a\r\nx-twice: b\r\nContent-Length: 2\r\n\r\nok");
  });
  CurlClient client;
  RecordingSink sink;
  ExchangeResult result = guarded(client, get(server.url("/")), sink);
  EXPECT_EQ(result.outcome, Outcome::complete);
  EXPECT_EQ(sink.headerCalls, 1);
  EXPECT_EQ(sink.status, 201);
  EXPECT_EQ(sink.headers, (Headers{{"X-Twice", "a"}, {"x-twice", "b"}, {"Content-Length", "2"}}));
  EXPECT_EQ(sink.body, "ok");
}

TEST(CurlClient, DeliversARedirectWithoutFollowingIt) {
  std::atomic<int> targetHits{0};
  // targetHits staying at 0 proves /to was never requested, so the 302 was delivered rather than
  // followed.
  Running<httplib::Server> server([&](httplib::Server& s) {
    s.Get("/from", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/to", 302);
      res.set_content("moved", "text/plain");
    });
    s.Get("/to", [&](const httplib::Request&, httplib::Response& res) {
      ++targetHits;
      res.set_content("target", "text/plain");
    });
  });
  CurlClient client;
  RecordingSink sink;
  ExchangeResult result = guarded(client, get(server.url("http", "/from")), sink);
  EXPECT_EQ(result.outcome, Outcome::complete);
  EXPECT_EQ(sink.status, 302);
  EXPECT_EQ(sink.body, "moved");
  bool hasLocation = false;
  // Later Location headers overwrite the verdict, so the check follows the last one received.
  for (const auto& [name, value] : sink.headers)
    if (name == "Location") hasLocation = value == "/to";
  EXPECT_TRUE(hasLocation);
  EXPECT_EQ(targetHits.load(), 0);
}

TEST(CurlClient, ASinkThatStopsBoundsTheBody) {
  // /exact serves exactly the limit, so the sink never returns false and the exchange completes.
  // /over serves 8 MiB, so the sink keeps limit + 1 = 4194305 bytes, returns false, and the
  // exchange ends as stopped.
  Running<httplib::Server> server([](httplib::Server& s) {
    s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kFourMiB, 'x'), "application/octet-stream");
    });
    s.Get("/over", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(2 * kFourMiB, 'y'), "application/octet-stream");
    });
  });
  struct Case {
    const char* path;
    Outcome outcome;
    std::size_t kept;
  };
  for (const Case& c : {Case{"/exact", Outcome::complete, kFourMiB},
                        Case{"/over", Outcome::stopped, kFourMiB + 1}}) {
    SCOPED_TRACE(c.path);
    CurlClient client;
    RecordingSink sink;
    sink.limit = kFourMiB;
    ExchangeResult result = guarded(client, get(server.url("http", c.path)), sink);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_TRUE(result.headersReceived);
    EXPECT_EQ(sink.body.size(), c.kept);
  }
}

// Scripts for the time-outs and cancellation below.
void neverAnswers(RawConnection& c) { c.waitForClose(); }
// Sends a 1xx and then nothing, to show that an interim response does not count as the response
// headers.
void interimThenSilence(RawConnection& c) {
  c.readRequest();
  c.send("HTTP/1.1 100 Continue\r\n\r\n");
  c.waitForClose();
}
// Promises 100 body bytes and sends the 7 of "partial", then goes silent.
void stallsInTheBody(RawConnection& c) {
  c.readRequest();
  c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  c.waitForClose();
}
// Sends the headers at once, then 2 of the 4 body bytes, waits 600 ms, and sends the rest.
void slowBodyAfterQuickHeaders(RawConnection& c) {
  c.readRequest();
  c.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nsl");
  c.stall(600ms);
  c.send("ow");
  c.waitForClose();
}

TEST(CurlClient, TimeLimitsEndTheExchangeAndTellWhetherHeadersCame) {
  struct Case {
    const char* name;
    void (*script)(RawConnection&);
    Clock::duration total;
    Clock::duration responseHeaders;
    Outcome outcome;
    bool headersReceived;
    TransportFault::Limit limit;  // of a time-out: the one that passed
  };
  using Limit = TransportFault::Limit;
  // In the last case the 600 ms stall is longer than the 250 ms response-header limit, yet the
  // exchange completes: that limit stops counting once the final headers arrive, and the 5 s total
  // covers the rest.
  const Case cases[] = {
      {"total, before headers", neverAnswers, 200ms, 0ms, Outcome::timedOut, false, Limit::total},
      {"total, in the body", stallsInTheBody, 500ms, 0ms, Outcome::timedOut, true, Limit::total},
      {"response headers, silent server", neverAnswers, 0ms, 100ms, Outcome::timedOut, false,
       Limit::responseHeaders},
      {"response headers, 1xx does not count", interimThenSilence, 0ms, 100ms, Outcome::timedOut,
       false, Limit::responseHeaders},
      {"response headers, not applied to the body", slowBodyAfterQuickHeaders, 5s, 250ms,
       Outcome::complete, true, Limit::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.script);
    CurlClient client;
    HttpRequest request = get(server.url("/"), c.total);
    request.responseHeaders = c.responseHeaders;
    RecordingSink sink;
    ExchangeResult result = guarded(client, request, sink);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.headersReceived, c.headersReceived);
    // headerCalls must be 1 exactly when headers came and 0 otherwise, matching the result's flag.
    EXPECT_EQ(sink.headerCalls, c.headersReceived ? 1 : 0);
    EXPECT_EQ(result.fault.limit, c.limit);
    if (c.outcome == Outcome::timedOut) {
      EXPECT_EQ(result.fault.kind, TransportFault::Kind::timedOut);
      // The fault names the host and port taken from the URL, here the RawServer's loopback
      // address and its port.
      EXPECT_EQ(result.fault.host, "127.0.0.1");
      EXPECT_EQ(result.fault.port, server.port());
    }
  }
}

TEST(CurlClient, AnIdleDeadlinePushedByTheSinkKeepsASlowStreamAlive) {
  // Sends the 12 body bytes one at a time after 40 ms stalls each, 480 ms in all; it stops early
  // if a stall or send reports failure.
  RawServer trickling([](RawConnection& c) {
    c.readRequest();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
    for (char byte : std::string("trickle-body")) {
      if (!c.stall(40ms) || !c.send(std::string(1, byte))) return;
    }
    c.waitForClose();
  });
  RawServer stalled(stallsInTheBody);
  struct Case {
    const char* name;
    // A reference: both servers are declared before the loop and outlive it.
    const RawServer& server;
    Outcome outcome;
    std::string body;
  };
  // The trickle lasts 480 ms, more than twice the idle period.
  for (const Case& c : {Case{"trickling", trickling, Outcome::complete, "trickle-body"},
                        Case{"stalled", stalled, Outcome::timedOut, "partial"}}) {
    SCOPED_TRACE(c.name);
    CurlClient client;
    HttpRequest request = get(c.server.url("/"));
    // Each byte restarts this 200 ms deadline through the sink, so the trickle never lets it
    // lapse. The stalled server stops after "partial", so 200 ms later the deadline passes and the
    // exchange times out with the partial body kept.
    Deadline idle;
    idle.restart(10s);  // until the headers, which restart it with the period
    request.idle = &idle;
    RecordingSink sink;
    sink.idle = &idle;
    sink.idlePeriod = 200ms;
    ExchangeResult result = guarded(client, request, sink);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_TRUE(result.headersReceived);
    EXPECT_EQ(sink.body, c.body);
  }
}

// A listener whose accept queue is full, so that a further connect stays pending.
class FullListener {
 public:
  FullListener() {
    // The address's port is left at 0, so bind picks an ephemeral port, which getsockname reads
    // back below.
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listen_, 0);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // This connection is never accepted; it occupies the backlog-0 queue so that the client's own
    // connect stays pending.
    filler_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~FullListener() {
    close(filler_);
    close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listen_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// Covers three stages of blocking: connecting, waiting for headers and a stalled body. No Watchdog
// is used; only the cancel can end each exchange in time.
TEST(CurlClient, CancellingFromAnotherThreadWakesABlockedExchange) {
  RawServer silent(neverAnswers);
  RawServer stalled(stallsInTheBody);
  FullListener full;
  struct Case {
    const char* name;
    std::string url;
    std::function<bool(const RecordingSink&)> blocked;  // the exchange has got that far
    bool headersReceived;
  };
  const Case cases[] = {
      {"connecting", full.url(), [](const RecordingSink&) { return true; }, false},
      {"waiting for headers", silent.url("/"),
       [&](const RecordingSink&) { return silent.connections() > 0; }, false},
      {"in a stalled body", stalled.url("/"),
       [](const RecordingSink& sink) { return sink.bodySeen.load(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurlClient client;
    CancelContext process;
    CancelContext stream(&process);  // cancelled through its parent, as by a signal
    RecordingSink sink;
    std::thread canceller([&] {
      waitUntil([&] { return c.blocked(sink); });
      // The 50 ms pause lets the exchange settle into its blocking wait before the parent is
      // cancelled.
      std::this_thread::sleep_for(50ms);
      process.cancel();
    });
    // The limit is far beyond the cancel: only a wake-up by cancellation ends it in time.
    ExchangeResult result = client.exchange(get(c.url, 20s), stream, sink);
    canceller.join();
    EXPECT_EQ(result.outcome, Outcome::cancelled);
    EXPECT_EQ(result.headersReceived, c.headersReceived);
  }
}

TEST(CurlClient, AContextCancelledBeforehandSendsNothing) {
  RawServer server(neverAnswers);
  CurlClient client;
  // Cancelled before the call: zero connections below show that not even a connect was attempted.
  CancelContext ctx;
  ctx.cancel();
  RecordingSink sink;
  ExchangeResult result = client.exchange(get(server.url("/")), ctx, sink);
  EXPECT_EQ(result.outcome, Outcome::cancelled);
  EXPECT_FALSE(result.headersReceived);
  EXPECT_EQ(server.connections(), 0);
}

TEST(CurlClient, ConnectionFaultsFailTheExchange) {
  struct Case {
    const char* name;
    std::function<void(RawConnection&, const RecordingSink&)> script;
    bool headersReceived;
    // Defaults to reset. A plain close short of Content-Length is also expected as reset; only the
    // two malformed responses set other.
    TransportFault::Kind kind = TransportFault::Kind::reset;
  };
  const Case cases[] = {
      {"reset mid-body",
       [](RawConnection& c, const RecordingSink& sink) {
         c.readRequest();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
         // Waits until "partial" has reached the sink, so the reset lands in the body rather than
         // racing the headers.
         waitUntil([&] { return sink.bodySeen.load(); });
         c.reset();
       },
       true},
      {"closed mid-body",
       [](RawConnection& c, const RecordingSink&) {
         c.readRequest();
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
         c.close();
       },
       true},
      {"reset before answering",
       [](RawConnection& c, const RecordingSink&) {
         c.readRequest();
         c.reset();
       },
       false},
      {"endless header line",
       [](RawConnection& c, const RecordingSink&) {
         c.readRequest();
         c.send("HTTP/1.1 200 OK\r\nX-Endless: ");
         // An unending header value. The expected outcome is failed, not cancelled, so the client
         // must give up on the line itself before the Watchdog's ten seconds pass.
         c.sendForever(std::string(64 * 1024, 'h'));
       },
       false, TransportFault::Kind::other},
      {"not HTTP",
       [](RawConnection& c, const RecordingSink&) {
         c.readRequest();
         c.send("SSH-2.0-OpenSSH_9.2\r\n\r\n");
         c.close();
       },
       false, TransportFault::Kind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSink sink;
    // The sink is declared before the server, so scripts may read it. Each iteration destroys the
    // client and then the server before the sink.
    RawServer server([&](RawConnection& connection) { c.script(connection, sink); });
    CurlClient client;
    ExchangeResult result = guarded(client, get(server.url("/")), sink);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.headersReceived, c.headersReceived);
    EXPECT_EQ(result.fault.kind, c.kind) << result.fault.reason;
    if (c.kind == TransportFault::Kind::reset) {
      EXPECT_FALSE(result.fault.reason.empty());
    }
  }
}

// Before any answer: the class of the failure, and the host and port it was about.
TEST(CurlClient, TellsWhyNoAnswerCame) {
  // A port that was just free: nothing listens there.
  int closedPort = 0;
  {
    // The RawServer is destroyed at the end of this block, leaving its port with nothing
    // listening.
    RawServer gone(neverAnswers);
    closedPort = gone.port();
  }
  struct Case {
    std::string url;
    TransportFault::Kind kind;
    std::string host;
    int port;
  };
  // The .invalid top-level domain is reserved never to resolve. The expected port is 443 by
  // default for https or the explicit 8080; the user part and query do not enter the host.
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x",
       TransportFault::Kind::connectionRefused, "127.0.0.1", closedPort},
      {"https://kovra-test.invalid/api?x=1", TransportFault::Kind::nameResolution,
       "kovra-test.invalid", 443},
      {"http://user@kovra-test.invalid:8080", TransportFault::Kind::nameResolution,
       "kovra-test.invalid", 8080},
  };
  // Removing these variables keeps a proxy from the test environment from turning name-resolution
  // failures into proxy connections.
  ScopedEnv noProxy("ALL_PROXY", std::nullopt);
  ScopedEnv noHttpsProxy("https_proxy", std::nullopt);
  ScopedEnv noHttpProxy("http_proxy", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CurlClient client;
    RecordingSink sink;
    ExchangeResult result = guarded(client, get(c.url), sink);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(result.fault.kind, c.kind) << result.fault.reason;
    EXPECT_EQ(result.fault.host, c.host);
    EXPECT_EQ(result.fault.port, c.port);
  }
}

TEST(CurlClient, SpeaksNothingButHttpAndHttps) {
  RawServer server(neverAnswers);
  const std::string port = std::to_string(server.port());
  // ftp and gopher point at a live RawServer, and the file URL would read a local file. Zero
  // connections at the end show the scheme was refused before any connect.
  for (const std::string& url :
       {"ftp://127.0.0.1:" + port + "/", std::string("file:///etc/hostname"),
        "gopher://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    CurlClient client;
    RecordingSink sink;
    ExchangeResult result = guarded(client, get(url), sink);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_EQ(sink.headerCalls, 0);
    EXPECT_EQ(sink.body, "");
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(CurlClient, UsesTheProxyVariablesButNeverForLoopback) {
  AnsweringScript proxyAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nproxied"};
  RawServer proxy(proxyAnswer.script());
  AnsweringScript directAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\ndirect"};
  RawServer direct(directAnswer.script());
  // Both http_proxy and ALL_PROXY name the proxy server, and both no_proxy spellings are removed,
  // so only the client's loopback rule can bypass it.
  ScopedEnv httpProxy("http_proxy", proxy.url(""));
  ScopedEnv allProxy("ALL_PROXY", proxy.url(""));
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);

  CurlClient client;
  {
    RecordingSink sink;
    ExchangeResult result = guarded(client, get("http://kovra-test.invalid/x"), sink);
    EXPECT_EQ(result.outcome, Outcome::complete);
    EXPECT_EQ(sink.body, "proxied");
    // A proxied request carries the absolute URL as its target, while the direct requests below
    // carry only "/y".
    EXPECT_TRUE(proxyAnswer.last().starts_with("GET http://kovra-test.invalid/x HTTP/1.1\r\n"))
        << proxyAnswer.last();
  }
  const std::string port = std::to_string(direct.port());
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/y", "http://localhost:" + port + "/y"}) {
    SCOPED_TRACE(url);
    RecordingSink sink;
    ExchangeResult result = guarded(client, get(url), sink);
    EXPECT_EQ(result.outcome, Outcome::complete);
    EXPECT_EQ(sink.body, "direct");
    EXPECT_TRUE(directAnswer.last().starts_with("GET /y HTTP/1.1\r\n")) << directAnswer.last();
  }
  // One proxy connection, from the first exchange, shows that neither loopback exchange went
  // through the proxy.
  EXPECT_EQ(proxy.connections(), 1);
}

TEST(CurlClient, AProxyThatRefusesTheTunnelIsNamed) {
  // An https URL through the proxy needs a CONNECT to port 443. The 403 answers that CONNECT, not
  // the target, so headersReceived stays false and the fault names the target host.
  AnsweringScript refusal{"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"};
  RawServer proxy(refusal.script());
  ScopedEnv httpsProxy("https_proxy", proxy.url(""));
  ScopedEnv noProxy("no_proxy", std::nullopt);
  ScopedEnv noProxyUpper("NO_PROXY", std::nullopt);
  CurlClient client;
  RecordingSink sink;
  ExchangeResult result = guarded(client, get("https://kovra-test.invalid/x"), sink);
  EXPECT_EQ(result.outcome, Outcome::failed);
  EXPECT_FALSE(result.headersReceived);
  EXPECT_EQ(result.fault.kind, TransportFault::Kind::proxyRefused);
  EXPECT_NE(result.fault.reason.find("403"), std::string::npos) << result.fault.reason;
  EXPECT_EQ(result.fault.host, "kovra-test.invalid");
  EXPECT_TRUE(refusal.last().starts_with("CONNECT kovra-test.invalid:443 ")) << refusal.last();
}

// A self-signed certificate for 127.0.0.1 and a second, unrelated one, made with the openssl
// command in a directory of their own.
class CurlClientTls : public ::testing::Test {
 protected:
  // The directory is named after the process id, so concurrent runs don't collide. cert.pem is
  // copied into hashed and rehashed so SSL_CERT_DIR can find it by hash. Output is discarded;
  // ready_ records whether the whole chain succeeded.
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("kovra-tls-" + std::to_string(getpid())));
    std::filesystem::create_directories(*dir_ / "hashed");
    const std::string d = dir_->string();
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 ";
    const std::string commands = make + "-keyout " + d + "/key.pem -out " + d + "/cert.pem && " +
                                 make + "-keyout " + d + "/other-key.pem -out " + d +
                                 "/other.pem && cp " + d + "/cert.pem " + d +
                                 "/hashed/ && openssl rehash " + d + "/hashed";
    ready_ = std::system(("(" + commands + ") >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of the fixture.
    std::filesystem::remove_all(*dir_, ignored);
    delete dir_;
  }
  static std::string path(const char* name) { return (*dir_ / name).string(); }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline bool ready_ = false;
};

TEST_F(CurlClientTls, TrustsTheSystemStoreOrWhatTheCertVariablesName) {
  ASSERT_TRUE(ready_) << "openssl could not make the test certificates";
  Running<httplib::SSLServer> server(
      [](httplib::SSLServer& s) {
        s.Get("/", [](const httplib::Request&, httplib::Response& res) {
          res.set_content("secure", "text/plain");
        });
      },
      path("cert.pem").c_str(), path("key.pem").c_str());
  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    Outcome outcome;
  };
  // One client for all: what one exchange trusted must not carry over to the next.
  const Case cases[] = {
      {"system store", std::nullopt, std::nullopt, Outcome::failed},
      {"SSL_CERT_FILE", path("cert.pem"), std::nullopt, Outcome::complete},
      {"SSL_CERT_FILE naming another certificate", path("other.pem"), std::nullopt,
       Outcome::failed},
      {"SSL_CERT_DIR", std::nullopt, path("hashed"), Outcome::complete},
      {"back to the system store", std::nullopt, std::nullopt, Outcome::failed},
  };
  std::map<std::string, std::string, std::less<>> env;
  // Looks names up in the test's own map and returns "" for absent names. std::less<> lets find
  // take the string_view without building a string.
  CurlClient client("libcurl.so.4", [&env](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unset variables are given "", so the client must treat an empty value as absent. Reassigning
    // the map between exchanges works because the client reads it at each exchange.
    env = {{"SSL_CERT_FILE", c.certFile.value_or("")}, {"SSL_CERT_DIR", c.certDir.value_or("")}};
    RecordingSink sink;
    ExchangeResult result = guarded(client, get(server.url("https", "/")), sink);
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(sink.body, c.outcome == Outcome::complete ? "secure" : "");
    if (c.outcome == Outcome::failed) {
      EXPECT_EQ(result.fault.kind, TransportFault::Kind::tlsVerification);
      // libcurl's own words on the certificate.
      EXPECT_NE(result.fault.reason.find("certificate"), std::string::npos) << result.fault.reason;
    }
  }
}

TEST(CurlClient, ReportsTheVersionsOfTheLibraryItLoads) {
  auto versions = curlVersions();
  ASSERT_TRUE(versions);
  EXPECT_FALSE(versions->curl.empty());
  // The curl version must start with a digit, and a library name that cannot load must yield
  // nullopt.
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(versions->curl[0]))) << versions->curl;
  EXPECT_FALSE(curlVersions("libkovra-no-such-curl.so.4"));
}

TEST(CurlClient, AMissingLibraryFailsEveryExchange) {
  RawServer server(neverAnswers);
  CurlClient client("libkovra-no-such-curl.so.4");
  // Two attempts show that the failed load stays a noLibrary failure on a later exchange, and zero
  // connections show nothing was sent.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RecordingSink sink;
    ExchangeResult result = guarded(client, get(server.url("/")), sink);
    EXPECT_EQ(result.outcome, Outcome::failed);
    EXPECT_FALSE(result.headersReceived);
    EXPECT_EQ(sink.headerCalls, 0);
    EXPECT_EQ(result.fault.kind, TransportFault::Kind::noLibrary);
  }
  EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace kovra::net
