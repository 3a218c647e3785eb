/*
 * Drives followLogs against a scripted fake HTTP client: each FakeResponse pushed onto the script
 * answers the next request sent. The tests check the request the stream sends, how status and
 * media type map to domain errors, and what a refused stream keeps on its error. They also check
 * how the way the body ends decides the result, that lines are written chunk by chunk, that
 * cancelling the parent ends the stream, and the idle limit with short periods and with the real
 * 45-second one. Output is read back from the fake writer, and errors are compared by catalogue
 * key.
 */
#include "logs/follow_logs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "logs/workflow_logs.hpp"
#include "platform/request.hpp"
#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::FakeChunk;
using test::FakeResponse;

// A domain error by its catalogue key; any other error by its text.
std::string failure(const Error& e) { return e.isDomain() ? std::string(e.key()) : e.message(); }

// The logs route of run-1; follow appends the encoded params to it.
constexpr char kPath[] = "/api/v1/workspaces/ws1/argoInstances/in1/runs/run-1/logs";
// Each frame is one "data:" line ended by a blank line. Every frame carries run-1, the run id that
// followLogs is given.
const std::string kHello = "data: {\"type\":\"hello\",\"runId\":\"run-1\"}\n\n";
const std::string kBeat = "data: {\"type\":\"heartbeat\",\"runId\":\"run-1\"}\n\n";
const std::string kEnd = "data: {\"type\":\"end\",\"runId\":\"run-1\"}\n\n";
// A log frame whose text ends in an escaped newline. The reader prints it with its nodeName and
// attempt, as "[n / attempt=1] text".
std::string logLine(std::string_view text) {
  return "data: {\"type\":\"log\",\"runId\":\"run-1\",\"executionId\":\"e1\",\"nodeName\":\"n\","
         "\"attempt\":1,\"text\":\"" +
         std::string(text) + "\\n\"}\n\n";
}

class FollowLogsTest : public testing::Test {
 protected:
  FollowLogsTest() : fx("tok-value") {}
  // Builds the request the way a caller does, so these tests also cover streamRequest and the
  // query encoding.
  Result<void> follow(StreamTimers timers = {}) {
    const Redactor redact = fx.app.redactor();
    return followLogs(
        fx.client, &fx.process,
        streamRequest("tok", fx.app.lang, config, std::string(kPath) + "?" + encodeQuery(params)),
        fx.out, redact, "run-1", timers);
  }
  std::string error(StreamTimers timers = {}) {
    Result<void> r = follow(timers);
    return r ? "" : failure(r.error());
  }

  FakeApp fx;
  Config config{.Endpoint = "http://127.0.0.1:9//"};
  // The space in "a b" shows the query encoding: the request is expected to end in "nodeName=a+b".
  LogParams params{{"attempt", "latest"}, {"follow", "true"}, {"nodeName", "a b"}};
};

TEST_F(FollowLogsTest, SendsItsOwnStreamRequest) {
  fx.app.lang = "zh";
  fx.client.script.push_back(FakeResponse::eventStream({{0ms, kHello + kEnd}}));
  EXPECT_EQ(error(), "");
  fx.client.script.push_back(FakeResponse::eventStream({{0ms, kHello + kEnd}}));
  // Passing explicit timers makes the second request's headers limit 2 s instead of the default 15
  // s, which the check below reads.
  EXPECT_EQ(error({.idle = 3s, .headers = 2s}), "");

  ASSERT_EQ(fx.client.requests.size(), 2u);
  const net::HttpRequest& r = fx.client.requests[0];
  EXPECT_EQ(r.method, "GET");
  // The endpoint's two trailing slashes collapse into the single slash before the route.
  EXPECT_EQ(r.url,
            "http://127.0.0.1:9/api/v1/workspaces/ws1/argoInstances/in1/runs/run-1/logs"
            "?attempt=latest&follow=true&nodeName=a+b");
  EXPECT_EQ(r.headers, (net::Headers{{"Authorization", "Bearer tok"},
                                     {"Accept", "text/event-stream"},
                                     {"Accept-Language", "zh-CN"}}));
  EXPECT_FALSE(r.body.has_value());
  // No overall limit is set on the request: the stream is bounded only by the headers limit and
  // the idle deadline that r.idle points to.
  EXPECT_EQ(r.total, net::Clock::duration::zero());
  EXPECT_EQ(r.responseHeaders, std::chrono::duration_cast<net::Clock::duration>(15s));
  EXPECT_NE(r.idle, nullptr);
  EXPECT_EQ(fx.client.requests[1].responseHeaders,
            std::chrono::duration_cast<net::Clock::duration>(2s));
}

TEST_F(FollowLogsTest, StatusAndMediaType) {
  struct Case {
    std::string name;
    int status;
    net::Headers headers;
    std::string error;
  };
  // The headers a 200 needs to open a stream. The 401 and 404 cases carry them too, to show that
  // only status 200 can open a stream.
  const net::Headers sse = {{"Content-Type", "text/event-stream"}, {"X-Argo-Log-Protocol", "1"}};
  // "first protocol value counts" passes because headerValue takes the first X-Argo-Log-Protocol
  // value and ignores the "2".
  const std::vector<Case> cases = {
      {"stream", 200, sse, ""},
      {"with a charset and other letter case",
       200,
       {{"content-type", "Text/Event-Stream; charset=utf-8"}, {"x-argo-log-protocol", "1"}},
       ""},
      {"first protocol value counts",
       200,
       {{"Content-Type", "text/event-stream"},
        {"X-Argo-Log-Protocol", "1"},
        {"X-Argo-Log-Protocol", "2"}},
       ""},
      {"no protocol", 200, {{"Content-Type", "text/event-stream"}}, "cli.logs.streamUnsupported"},
      {"protocol 2",
       200,
       {{"Content-Type", "text/event-stream"}, {"X-Argo-Log-Protocol", "2"}},
       "cli.logs.streamUnsupported"},
      {"protocol 01",
       200,
       {{"Content-Type", "text/event-stream"}, {"X-Argo-Log-Protocol", "01"}},
       "cli.logs.streamUnsupported"},
      {"JSON",
       200,
       {{"Content-Type", "application/json"}, {"X-Argo-Log-Protocol", "1"}},
       "cli.logs.streamUnsupported"},
      {"no media type", 200, {{"X-Argo-Log-Protocol", "1"}}, "cli.logs.streamUnsupported"},
      {"401", 401, sse, "cli.logs.streamDenied"},
      {"403", 403, {}, "cli.logs.streamDenied"},
      {"429", 429, {}, "cli.logs.streamLimited"},
      {"501", 501, {}, "cli.logs.streamUnsupported"},
      {"404", 404, sse, "cli.logs.streamInterrupted"},
      {"500", 500, {}, "cli.logs.streamInterrupted"},
      {"302", 302, {{"Location", "http://127.0.0.1:9/elsewhere"}}, "cli.logs.streamInterrupted"},
      {"204", 204, sse, "cli.logs.streamInterrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse answer;
    answer.status = c.status;
    answer.headers = c.headers;
    // Every case gets a body that would print one line, so an empty output shows that a refused
    // status never reaches the reader.
    answer.chunks = {{0ms, kHello + logLine("line") + kEnd}};
    fx.client.script.push_back(answer);
    fx.out.data.clear();
    EXPECT_EQ(error(), c.error);
    EXPECT_EQ(fx.out.data, c.error.empty() ? "[n / attempt=1] line\n" : "");
  }
}

// What --verbose needs of a refusal: its status and Retry-After always; the code of its body
// only when asked for, and then for a bounded time; and the transport's account of a failure.
TEST_F(FollowLogsTest, ARefusalKeepsItsStatusAndCode) {
  struct Case {
    std::string name;
    int status;
    net::Headers headers;
    bool holdOpen;
    StreamTimers timers;
    std::string error;
    std::string code;
    std::string retryAfter;
  };
  const std::string body = R"({"success":false,"code":"ResourceNotFound"})";
  // Reads a refusal's body for at most 2 s, enough for the code in the single chunk to be decoded.
  const StreamTimers read{.refusalBody = 2s};
  // With refusalBody zero, onRefused is unset and onHeaders stops the exchange at once: no code is
  // read, but the status is still kept.
  const std::vector<Case> cases = {
      {"404, body unread", 404, {}, false, {}, "cli.logs.streamInterrupted", "", ""},
      {"404, body read",
       404,
       {},
       false,
       read,
       "cli.logs.streamInterrupted",
       "ResourceNotFound",
       ""},
      {"429 with Retry-After",
       429,
       {{"Retry-After", "7"}},
       false,
       read,
       "cli.logs.streamLimited",
       "ResourceNotFound",
       "7"},
      // Ended by the time allowed; what arrived by then is read.
      {"a body that never ends",
       403,
       {},
       true,
       {.refusalBody = 50ms},
       "cli.logs.streamDenied",
       "ResourceNotFound",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse answer;
    answer.status = c.status;
    answer.headers = c.headers;
    answer.chunks = {{0ms, body}};
    // holdOpen keeps the body from ending. The 50 ms refusal time pulls the idle deadline in, so
    // the exchange stops then, and the chunk that already arrived is still decoded for its code.
    answer.holdOpen = c.holdOpen;
    fx.client.script.push_back(answer);
    const auto start = net::Clock::now();
    Result<void> r = follow(c.timers);
    // Well under the 45-second idle default, showing that a refusal never waits out the idle
    // period.
    EXPECT_LT(net::Clock::now() - start, 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(failure(r.error()), c.error);
    EXPECT_EQ(r.error().refusalStatus(), c.status);
    EXPECT_EQ(r.error().platformCode(), c.code);
    ASSERT_NE(r.error().diagnosis(), nullptr);
    EXPECT_TRUE(r.error().diagnosis()->stream);
    EXPECT_EQ(r.error().diagnosis()->retryAfter, c.retryAfter);
  }

  FakeResponse refused;
  // Headers never arrive, so the result is streamInterrupted, and the failed exchange's transport
  // fault is attached to the error.
  refused.connectFails = true;
  refused.connectFault.kind = TransportFault::Kind::connectionRefused;
  fx.client.script.push_back(refused);
  Result<void> r = follow();
  ASSERT_FALSE(r);
  EXPECT_EQ(failure(r.error()), "cli.logs.streamInterrupted");
  ASSERT_NE(r.error().transportFault(), nullptr);
  EXPECT_EQ(r.error().transportFault()->kind, TransportFault::Kind::connectionRefused);
}

TEST(IsEventStream, MediaTypeParsing) {
  struct Case {
    std::string value;
    bool want;
  };
  // "a=1; A=2" fails because parameter names are compared in lower case. The comma case fails
  // because, without a ';', the whole value must equal the media type.
  const std::vector<Case> cases = {
      {"text/event-stream", true},
      {"  TEXT/EVENT-STREAM  ", true},
      {"text/event-stream;charset=utf-8", true},
      {"text/event-stream ; charset=\"utf-8\" ; x=y", true},
      {"text/event-stream;", true},
      {"", false},
      {"text/event-stream-x", false},
      {"text/plain", false},
      {"text / event-stream", false},
      {"text/event-stream; charset", false},
      {"text/event-stream; charset=", false},
      {"text/event-stream; charset=\"utf-8", false},
      {"text/event-stream; a=1; A=2", false},
      {"text/event-stream, text/plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isEventStream(c.value), c.want);
  }
}

TEST_F(FollowLogsTest, EndsOfTheBody) {
  struct Case {
    std::string name;
    FakeResponse response;
    std::string error, out;
  };
  // The body completes without the end frame, so the result is streamInterrupted; the line read
  // before stays printed.
  FakeResponse noEnd = FakeResponse::eventStream({{0ms, kHello + logLine("a")}});
  FakeResponse broken = noEnd;
  // The same body ended by a read failure instead of a complete exchange.
  broken.end = net::Outcome::failed;
  // The final "id: 1" has no line feed yet is still read, and the reader rejects it as
  // cli.response.
  FakeResponse partialLastLine =
      FakeResponse::eventStream({{0ms, kHello + logLine("a") + "id: 1"}});
  // A second hello breaks the frame order. The reader stops with cli.response and nothing is
  // printed, not even the end frame.
  FakeResponse badFrame = FakeResponse::eventStream({{0ms, kHello}, {0ms, kHello}, {0ms, kEnd}});
  FakeResponse down;
  down.connectFails = true;
  const std::vector<Case> cases = {
      {"end of body without end frame", noEnd, "cli.logs.streamInterrupted", "[n / attempt=1] a\n"},
      {"read failure", broken, "cli.logs.streamInterrupted", "[n / attempt=1] a\n"},
      {"a last line without LF is still read", partialLastLine, "cli.response",
       "[n / attempt=1] a\n"},
      {"a broken rule stops reading", badFrame, "cli.response", ""},
      {"no connection", down, "cli.logs.streamInterrupted", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh FakeApp per case, so no script entry or output carries over from one case to the
    // next.
    FakeApp local;
    local.client.script.push_back(c.response);
    const Redactor redact;
    Result<void> r = followLogs(local.client, &local.process,
                                streamRequest("tok", "en", config, std::string(kPath) + "?a=b"),
                                local.out, redact, "run-1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(failure(r.error()), c.error);
    EXPECT_EQ(local.out.data, c.out);
  }
}

TEST_F(FollowLogsTest, EachLineIsWrittenBeforeTheNextFrameArrives) {
  std::vector<std::string> seen;
  FakeResponse answer = FakeResponse::eventStream(
      {{0ms, kHello + logLine("one")}, {5ms, logLine("two")}, {5ms, kEnd}});
  // The fake calls afterChunk once each chunk is delivered. Recording the output there shows that
  // each chunk's line was written before the next chunk arrived.
  answer.afterChunk = [&](std::size_t) { seen.push_back(fx.out.data); };
  fx.client.script.push_back(answer);
  EXPECT_EQ(error(), "");
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "[n / attempt=1] one\n",
                      "[n / attempt=1] one\n[n / attempt=1] two\n",
                  }));  // the end frame stops the exchange before its callback
}

TEST_F(FollowLogsTest, InterruptCancelsTheStream) {
  FakeResponse answer = FakeResponse::eventStream({{0ms, kHello + logLine("before")}});
  // holdOpen and the 60 s idle limit leave cancelling the parent context after the first chunk as
  // the only way the stream can end quickly.
  answer.holdOpen = true;
  answer.afterChunk = [&](std::size_t) { fx.process.cancel(); };
  fx.client.script.push_back(answer);
  EXPECT_EQ(error({.idle = 60s}), "cli.logs.streamInterrupted");
  EXPECT_EQ(fx.out.data, "[n / attempt=1] before\n");
  // An interrupt ends the stream without writing anything to standard error.
  EXPECT_TRUE(fx.err.data.empty());
}

// The idle limit with a short period: frames restart it, comments do not, and it also bounds
// the wait for headers.
TEST_F(FollowLogsTest, IdleLimit) {
  // The headers limit of 5 s is far above the 2 s delay used below, so only the 400 ms idle limit
  // can end that wait.
  const StreamTimers timers{.idle = 400ms, .headers = 5s};
  std::vector<FakeChunk> beats{{0ms, kHello}};
  std::vector<FakeChunk> comments{{0ms, kHello + logLine("kept")}};
  for (int i = 0; i < 16; ++i) {  // 800 ms in all, twice the idle period
    beats.push_back({50ms, kBeat});
    comments.push_back({50ms, ": still here\n\n"});
  }
  // Sixteen heartbeats, each 50 ms apart, each restart the limit and print nothing, so only
  // "after" reaches the output.
  beats.push_back({0ms, logLine("after") + kEnd});
  fx.client.script.push_back(FakeResponse::eventStream(beats));
  EXPECT_EQ(error(timers), "");
  EXPECT_EQ(fx.out.data, "[n / attempt=1] after\n");

  fx.out.data.clear();
  // Comment lines are not frames. After the first chunk nothing restarts the limit, so the stream
  // ends after about 400 ms.
  fx.client.script.push_back(FakeResponse::eventStream(comments));
  EXPECT_EQ(error(timers), "cli.logs.streamInterrupted");
  EXPECT_EQ(fx.out.data, "[n / attempt=1] kept\n");

  FakeResponse slowHeaders = FakeResponse::eventStream({{0ms, kHello + kEnd}});
  // The 2 s headers delay exceeds the 400 ms idle limit, which runs from before connecting.
  slowHeaders.headersDelay = 2s;
  fx.client.script.push_back(slowHeaders);
  EXPECT_EQ(error(timers), "cli.logs.streamInterrupted");
}

// A chunk's frames restart the idle limit once the chunk has been read and its lines written:
// time spent waiting on the output (a pager that pauses) is not silence of the server.
TEST_F(FollowLogsTest, WaitingOnTheOutputIsNotIdle) {
  // Each write sleeps 600 ms, longer than the 400 ms limit. Because the deadline is restarted only
  // after the chunk's lines are written, the end frame that follows still arrives within the
  // limit.
  struct SlowWriter : Writer {
    Result<void> write(std::string_view bytes) override {
      std::this_thread::sleep_for(600ms);
      data.append(bytes);
      return {};
    }
    std::string data;
  } slow;
  fx.client.script.push_back(
      FakeResponse::eventStream({{0ms, kHello + logLine("slow")}, {0ms, kEnd}}));
  const Redactor redact = fx.app.redactor();
  Result<void> r = followLogs(
      fx.client, &fx.process,
      streamRequest("tok", fx.app.lang, config, std::string(kPath) + "?" + encodeQuery(params)),
      slow, redact, "run-1", {.idle = 400ms, .headers = 5s});
  EXPECT_TRUE(r) << failure(r.error());
  EXPECT_EQ(slow.data, "[n / attempt=1] slow\n");
}

// The real 45-second period; opt in with KOVRA_SLOW_TESTS=1.
TEST_F(FollowLogsTest, RealIdlePeriod) {
  const char* slow = std::getenv("KOVRA_SLOW_TESTS");
  // Skipped unless opted in, because the test runs for about two minutes.
  if (!slow || std::string(slow) != "1") GTEST_SKIP() << "set KOVRA_SLOW_TESTS=1 to run";
  // Heartbeats 30 s apart keep the stream open for a minute.
  fx.client.script.push_back(
      FakeResponse::eventStream({{0ms, kHello}, {30s, kBeat}, {30s, logLine("alive") + kEnd}}));
  EXPECT_EQ(error(), "");
  EXPECT_EQ(fx.out.data, "[n / attempt=1] alive\n");
  // Comments alone do not: the stream ends 45 s after the hello frame.
  std::vector<FakeChunk> comments{{0ms, kHello}};
  // Six comments 10 s apart span 60 s, longer than the limit, so the stream ends 45 s after the
  // hello.
  for (int i = 0; i < 6; ++i) comments.push_back({10s, ":\n"});
  fx.client.script.push_back(FakeResponse::eventStream(comments));
  auto start = net::Clock::now();
  EXPECT_EQ(error(), "cli.logs.streamInterrupted");
  EXPECT_GE(net::Clock::now() - start, 45s);
}

}  // namespace
}  // namespace kovra
