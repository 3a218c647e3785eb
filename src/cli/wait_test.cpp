/*
 * Tests waitForRun, waitForSubmitted and SystemPacer against a fake app and a scripted HTTP
 * client. FakePacer's clock moves only when the wait sleeps or a test advances it, so interval,
 * deadline and per-request limits can be checked as exact seconds. Waiting bundles the fake app,
 * the pacer and the settings; answers are queued on the client's script in the order the requests
 * are expected to take them. Assertions read the captured standard output and error, the recorded
 * requests and the recorded pauses.
 */
#include "cli/wait.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using test::FakeResponse;

// Time that moves only when the wait sleeps; every pause is recorded as seconds since the
// start. With `cancelAtSleep` set, that pause (counted from 1) is interrupted.
class FakePacer : public Pacer {
 public:
  // A request takes no time here unless a test calls advance during its answer.
  net::Clock::time_point now() override { return now_; }
  bool sleepUntil(net::Clock::time_point until, const CancelContext& ctx) override {
    // The pause numbered cancelAtSleep (sizes plus one, so 0 never matches) cancels instead of
    // sleeping, leaves the clock alone and records -1.
    if (static_cast<int>(sleeps.size()) + 1 == cancelAtSleep) {
      cancel();
      sleeps.push_back(-1);
      return !ctx.cancelled();
    }
    // Recorded relative to start_: a 5 s interval gives 5, 10, 15.
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - start_).count());
    // max keeps time from running backwards when a slow request already passed `until`. For
    // example, with `now_` at 4 s, a sleep until 1 s leaves it at 4 s.
    now_ = std::max(now_, until);
    return true;
  }
  // Lets the clock run on by `d`, as a slow request would.
  void advance(net::Clock::duration d) { now_ += d; }

  std::vector<long> sleeps;
  int cancelAtSleep = 0;
  // Set by Waiting to cancel the fake app's process, which the wait's context observes.
  std::function<void()> cancel;

 private:
  // start_ is a fixed point, so pauses and limits can be stated relative to it.
  net::Clock::time_point start_ = net::Clock::time_point(100h);
  net::Clock::time_point now_ = start_;
};

// The endpoint and identifiers form the URL checked below,
// ".../workspaces/ws-1/argoInstances/inst-1/runs/r1".
Config scope() {
  Config c;
  c.Endpoint = "https://h";
  c.WorkspaceID = "ws-1";
  c.InstanceID = "inst-1";
  return c;
}

// Builds a record for run r1 with the status spliced in unescaped, so JSON escapes pass through.
// `more` must begin with a comma; record("Failed") gives {"runId":"r1","status":"Failed"}.
std::string record(std::string_view status, std::string_view more = "") {
  return R"({"runId":"r1","status":")" + std::string(status) + "\"" + std::string(more) + "}";
}

struct Waiting {
  // Default settings mean a 5 s interval, no timeout, and output through outputRaw. The lambda
  // keeps `this`, so a Waiting must stay where it was built.
  explicit Waiting(WaitSettings s = {}) : settings(s) {
    pacer.cancel = [this] { t.process.cancel(); };
  }
  Result<void> run() { return waitForRun(t.app, "tok", scope(), "r1", settings, pacer); }
  // Wraps `data` in the platform's success envelope before queueing it.
  void answer(std::string_view data) { t.client.script.push_back(FakeResponse::envelope(data)); }

  test::FakeApp t;
  FakePacer pacer;
  WaitSettings settings;
};

TEST(WaitForRun, ReportsEachNewStatusAndPrintsTheFinishedRecord) {
  Waiting w;
  // The repeated Running adds no line. The fourth answer finishes before any further pause, so
  // there are three pauses, not four.
  for (auto status : {"Pending", "Running", "Running", "Succeeded"}) w.answer(record(status));
  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.t.err.data, "Run r1: Pending\nRun r1: Running\nRun r1: Succeeded\n");
  EXPECT_EQ(w.t.out.data, "{\n  \"runId\": \"r1\",\n  \"status\": \"Succeeded\"\n}\n");
  ASSERT_EQ(w.t.client.requests.size(), 4u);
  for (const auto& r : w.t.client.requests) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, "https://h/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/r1");
    EXPECT_FALSE(r.body);
  }
  EXPECT_EQ(w.pacer.sleeps, (std::vector<long>{5, 10, 15}));
}

TEST(WaitForRun, IntervalsCountFromTheStartOfEachRequest) {
  Waiting w(WaitSettings{2s, 0s});
  w.answer(record("Running"));
  w.answer(record("Succeeded"));
  // The first request ends 1.5 s in. The next one is still due at 2 s from its start, not 3.5 s.
  w.t.client.script.front().afterChunk = [&](std::size_t) { w.pacer.advance(1500ms); };
  ASSERT_TRUE(w.run());
  EXPECT_EQ(w.pacer.sleeps, (std::vector<long>{2}));
}

TEST(WaitForRun, FinishedRunsThatDidNotSucceedFail) {
  struct Case {
    std::string data;
    std::string error;  // "" while the run goes on
  };
  // With a 5 s interval and a 5 s timeout, an unfinished run sleeps to the deadline and times out.
  // Only a lowercase-exact finished status or a non-empty string finishedAt ends it; a numeric
  // status counts as absent.
  const Case cases[] = {
      {record("Failed"), "Run r1 finished with status Failed"},
      {record("Error"), "Run r1 finished with status Error"},
      {record("Stopped"), "Run r1 finished with status Stopped"},
      {record("Terminated"), "Run r1 finished with status Terminated"},
      {record("Cleaned", R"(,"finishedAt":"2026-01-01T00:00:00Z")"),
       "Run r1 finished with status Cleaned"},
      {record("Running", R"(,"finishedAt":"")"), ""},
      {record("Running", R"(,"finishedAt":null)"), ""},
      {record("Running", R"(,"finishedAt":1767225600000)"), ""},
      {record("succeeded"), ""},
      {R"({"runId":"r1","status":7})", ""},
      {R"({"runId":"r1","finishedAt":"2026-01-01T00:00:00Z"})",
       "Run r1 finished with status unknown"},
      // A record that does not name its run is taken for this one.
      {R"({"status":"Failed"})", "Run r1 finished with status Failed"},
      {R"({"runId":null,"status":"Failed"})", "Run r1 finished with status Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    Waiting w(WaitSettings{5s, 5s});
    w.answer(c.data);
    auto r = w.run();
    ASSERT_FALSE(r);
    if (c.error.empty()) {
      // rfind at position 0 checks that the message starts with this prefix.
      EXPECT_EQ(r.error().message().rfind("Timed out waiting for run r1; last status: ", 0), 0u);
      EXPECT_EQ(w.t.out.data, "");
    } else {
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_NE(w.t.out.data, "");  // the record is printed before the failure
    }
  }
}

TEST(WaitForRun, TransientFailuresAreRetriedUpToFiveInARow) {
  auto unavailable = [](int status) {
    FakeResponse r;
    r.status = status;
    r.chunks = {{0ms, R"({"code":"Busy"})"}};
    return r;
  };
  FakeResponse noConnection;
  noConnection.connectFails = true;
  {
    Waiting w;
    // Four transient failures in a row, then a success that resets the count, then five 502s. That
    // makes 4 + 1 + 5 + 1 = 11 requests, and all succeed.
    for (int status : {503, 429, 500}) w.t.client.script.push_back(unavailable(status));
    w.t.client.script.push_back(noConnection);
    w.answer(record("Running"));
    for (int i = 0; i < 5; ++i) w.t.client.script.push_back(unavailable(502));
    w.answer(record("Succeeded"));
    ASSERT_TRUE(w.run()) << w.t.err.data;
    EXPECT_EQ(w.t.client.requests.size(), 11u);
    EXPECT_NE(w.t.err.data.find("Run r1 could not be checked; retry 1 of 5 at the next interval: "
                                "Platform request failed; check your token, permissions and "
                                "server status (HTTP 503)\n"),
              std::string::npos);
    // The fourth failure is the connection one. Its retry line uses the wait's own text in place
    // of the transport's.
    EXPECT_NE(w.t.err.data.find("retry 4 of 5 at the next interval: cannot connect to the "
                                "platform or the request timed out\n"),
              std::string::npos);
    EXPECT_EQ(w.t.err.data.find("requestKey"), std::string::npos);  // never shown by wait
    EXPECT_NE(w.t.err.data.find("retry 5 of 5"), std::string::npos);
  }
  {
    Waiting w;
    // The sixth 503 in a row exceeds kWaitRetries and ends the wait with its own error. The queued
    // success is never requested.
    for (int i = 0; i < 6; ++i) w.t.client.script.push_back(unavailable(503));
    w.answer(record("Succeeded"));
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().message(),
        "Platform request failed; check your token, permissions and server status (HTTP 503)");
    EXPECT_EQ(w.t.client.requests.size(), 6u);
  }
}

TEST(WaitForRun, OtherFailuresEndTheWaitAtOnce) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Each case fails on the first request: status 404 or 401 is not retried, and neither is an
  // envelope with success false. A `data` that is not an object also fails, as does a runId that
  // is not exactly "r1" (case included) or is a non-string.
  const Case cases[] = {
      {404, R"({"code":"ResourceNotFound"})",
       "Platform request failed; check your token, permissions and server status (HTTP 404)"},
      {401, "",
       "Platform request failed; check your token, permissions and server status (HTTP 401)"},
      {200, R"({"success":false,"code":"Busy"})",
       "Platform request failed; check your token, permissions and server status"},
      {200, R"({"success":true,"data":["Running"]})",
       "Platform response is invalid or exceeds the size limit"},
      {200, R"({"success":true,"data":"Succeeded"})",
       "Platform response is invalid or exceeds the size limit"},
      // Another run's record, however finished, is no answer about this one.
      {200, R"({"success":true,"data":{"runId":"OTHER","status":"Succeeded"}})",
       "Platform response is invalid or exceeds the size limit"},
      {200, R"({"success":true,"data":{"runId":"R1","status":"Succeeded"}})",
       "Platform response is invalid or exceeds the size limit"},
      {200, R"({"success":true,"data":{"runId":7,"status":"Succeeded"}})",
       "Platform response is invalid or exceeds the size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Waiting w;
    w.t.client.answer(c.status, c.body);
    w.answer(record("Succeeded"));
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(w.t.client.requests.size(), 1u);
    EXPECT_EQ(w.t.out.data, "");
  }
}

TEST(WaitForRun, TimeoutNamesTheLastStatus) {
  {
    // Requests start at 0, 5 and 10 s. After the third, next is 15 ≥ 12, so the pacer sleeps to 12
    // and times out. Each limit is the deadline minus the attempt: 12, 7 and 2 s.
    Waiting w(WaitSettings{5s, 12s});
    for (int i = 0; i < 5; ++i) w.answer(record("Running"));
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Timed out waiting for run r1; last status: Running");
    EXPECT_EQ(w.t.client.requests.size(), 3u);  // at 0, 5 and 10 seconds
    EXPECT_EQ(w.pacer.sleeps, (std::vector<long>{5, 10, 12}));
    // Each request may last only until the deadline.
    std::vector<net::Clock::duration> limits;
    for (const auto& q : w.t.client.requests) limits.push_back(q.total);
    EXPECT_EQ(limits, (std::vector<net::Clock::duration>{12s, 7s, 2s}));
  }
  {
    Waiting w(WaitSettings{5s, 5s});
    // The 503 is retried, but next is 5 ≥ deadline 5. The wait ends with no status ever seen,
    // which reads "unknown".
    w.t.client.answer(503, "");
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Timed out waiting for run r1; last status: unknown");
  }
  {
    Waiting w(WaitSettings{5s, 5s});
    // Only the catalogue texts change with the language; the status is shown as received.
    w.t.app.lang = "zh";
    w.answer(record("Running"));
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "等待运行 r1 超时，最后状态：Running");
    EXPECT_EQ(w.t.err.data, "运行 r1：Running\n");
  }
}

TEST(WaitForRun, NothingOutlastsTheTimeout) {
  {
    // An answer that takes 4 seconds, with a 1-second interval and a 2-second timeout: no
    // second request starts after the deadline.
    Waiting w(WaitSettings{1s, 2s});
    w.answer(record("Running"));
    w.answer(record("Succeeded"));
    // The first answer moves time to 4 s, while the pause to 1 s leaves it there. The next attempt
    // at 4 s is past the 2 s deadline, so no second request is made.
    w.t.client.script.front().afterChunk = [&](std::size_t) { w.pacer.advance(4s); };
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Timed out waiting for run r1; last status: Running");
    ASSERT_EQ(w.t.client.requests.size(), 1u);
    EXPECT_EQ(w.t.client.requests[0].total, 2s);
  }
  {
    // A request cut at the deadline in the middle of its answer is the timeout, not an
    // invalid answer.
    Waiting w(WaitSettings{1s, 2s});
    // The answer is cut to 10 bytes and ends timed out at the deadline. The wait checks the clock
    // after the failure, so it reports a timeout rather than an invalid answer.
    FakeResponse cut = FakeResponse::envelope(record("Running"));
    cut.chunks[0].data.resize(10);
    cut.end = net::Outcome::timedOut;
    cut.afterChunk = [&](std::size_t) { w.pacer.advance(2s); };
    w.t.client.script.push_back(cut);
    auto r = w.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Timed out waiting for run r1; last status: unknown");
    EXPECT_EQ(w.t.client.requests.size(), 1u);
  }
}

TEST(WaitForRun, CancellationEndsTheWaitWithoutAnotherRequest) {
  Waiting w;
  // The first pause, to 5 s, runs normally; the second cancels. That leaves two requests and
  // nothing printed.
  w.pacer.cancelAtSleep = 2;
  for (int i = 0; i < 5; ++i) w.answer(record("Running"));
  auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(w.t.process.cancelled());
  EXPECT_EQ(w.t.client.requests.size(), 2u);
  EXPECT_EQ(w.t.out.data, "");
}

TEST(WaitForRun, StatusesAreMaskedAndMadeTerminalSafe) {
  std::string token = std::string(KOVRA_TOKEN_PREFIX) + "abc123";
  Waiting w;
  w.answer(record("Run\\u001b[2Jning " + token));
  // This answer finishes through its non-empty finishedAt, so the masked status also appears in
  // the error.
  w.answer(record("Failed\\n" + token, R"(,"finishedAt":"now")"));
  auto r = w.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(w.t.err.data,
            "Run r1: Run\\u001b[2Jning [REDACTED]\nRun r1: Failed\\u000a[REDACTED]\n");
  EXPECT_EQ(r.error().message(), "Run r1 finished with status Failed\\u000a[REDACTED]");
}

TEST(WaitForRun, EveryLineMasksTheRunIdentifier) {
  // A run identifier may have the token's shape; the lines of standard error name it masked.
  const std::string id = std::string(KOVRA_TOKEN_PREFIX) + "abc123";
  Waiting w;
  FakeResponse busy;
  busy.status = 503;
  w.t.client.script.push_back(busy);
  w.answer(R"({"runId":")" + id + R"(","status":"Running"})");
  w.answer(R"({"runId":")" + id + R"(","status":"Succeeded"})");
  // Called directly because Waiting::run always waits for "r1". The answers carry the same id,
  // since runState rejects any other.
  ASSERT_TRUE(waitForRun(w.t.app, "tok", scope(), id, w.settings, w.pacer));
  EXPECT_EQ(w.t.err.data,
            "Run [REDACTED] could not be checked; retry 1 of 5 at the next interval: Platform "
            "request failed; check your token, permissions and server status (HTTP 503)\n"
            "Run [REDACTED]: Running\nRun [REDACTED]: Succeeded\n");
}

TEST(WaitForSubmitted, WaitsForTheRunTheAnswerNames) {
  {
    Waiting w;
    w.answer(R"({"runId":"r1","status":"Succeeded"})");
    // The submission's own Pending status is not reported; only the runId line and the polled
    // status are.
    ASSERT_TRUE(waitForSubmitted(w.t.app, "tok", scope(), R"({"runId":"r1","status":"Pending"})",
                                 w.settings, w.pacer));
    EXPECT_EQ(w.t.err.data, "runId=r1\nRun r1: Succeeded\n");
    EXPECT_EQ(w.t.out.data, "{\n  \"runId\": \"r1\",\n  \"status\": \"Succeeded\"\n}\n");
    ASSERT_EQ(w.t.client.requests.size(), 1u);
    EXPECT_EQ(w.t.client.requests[0].url,
              "https://h/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/r1");
  }
  // Missing, numeric, null, path-like and empty runIds are all refused, as is a non-object answer.
  // Each fails before any line or request.
  for (const char* answer : {R"({"status":"Pending"})", R"({"runId":7})", R"({"runId":null})",
                             R"({"runId":"../r1"})", R"({"runId":""})", R"(["r1"])"}) {
    SCOPED_TRACE(answer);
    Waiting w;
    auto r = waitForSubmitted(w.t.app, "tok", scope(), answer, w.settings, w.pacer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Platform response is invalid or exceeds the size limit");
    EXPECT_EQ(w.t.err.data, "");
    EXPECT_TRUE(w.t.client.requests.empty());
  }
}

TEST(SystemPacer, SleepsUntilTheTimeOrTheCancellation) {
  SystemPacer pacer;
  CancelContext ctx;
  auto start = pacer.now();
  // Real clock: the short pause returns true only after its time has passed.
  EXPECT_TRUE(pacer.sleepUntil(start + 20ms, ctx));
  EXPECT_GE(pacer.now(), start + 20ms);
  ctx.cancel();
  // Cancellation is checked before polling, so an hour-long pause returns false at once.
  EXPECT_FALSE(pacer.sleepUntil(pacer.now() + 3600s, ctx));
}

}  // namespace
}  // namespace kovra
