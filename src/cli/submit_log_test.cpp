/*
 * Drives followSubmitted against a scripted HTTP client and a pacer whose clock moves only when it
 * sleeps. Each test queues, in order, the streams and run answers the client hands out, then
 * checks Out, Err, the pauses and the requested paths. A stream that ends without its end frame
 * counts as a break.
 */
#include "cli/submit_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using namespace std::chrono_literals;
using test::FakeChunk;
using test::FakeResponse;

// Time moves only when it pauses; each pause is recorded in seconds from the previous time.
class StepPacer : public Pacer {
 public:
  net::Clock::time_point now() override { return now_; }
  // Records each pause and moves the clock there, never backwards; it reports failure only when
  // the context is cancelled.
  bool sleepUntil(net::Clock::time_point until, const CancelContext& ctx) override {
    pauses.push_back(std::chrono::duration_cast<std::chrono::seconds>(until - now_).count());
    now_ = std::max(now_, until);
    return !ctx.cancelled();
  }
  std::vector<long> pauses;

 private:
  net::Clock::time_point now_ = net::Clock::time_point(100h);
};

const std::string kHello = "data: {\"type\":\"hello\",\"runId\":\"r1\"}\n\n";
const std::string kEnd = "data: {\"type\":\"end\",\"runId\":\"r1\"}\n\n";
std::string logLine(std::string_view text) {
  return "data: {\"type\":\"log\",\"runId\":\"r1\",\"executionId\":\"e1\",\"nodeName\":\"train\","
         "\"attempt\":1,\"text\":\"" +
         std::string(text) + "\\n\"}\n\n";
}
std::string record(std::string_view status) {
  return R"({"runId":"r1","status":")" + std::string(status) + "\"}";
}

struct Following {
  Following() : t("tok-secret") {}
  // The submission answer names r1; idle and header timeouts of 2 s bound each stream.
  Result<void> run() {
    return followSubmitted(t.app, "tok", scope, R"({"runId":"r1"})", WaitSettings{}, pacer,
                           {.idle = 2s, .headers = 2s});
  }
  void stream(std::string body) {
    t.client.script.push_back(FakeResponse::eventStream({{0ms, std::move(body)}}));
  }
  void answer(std::string_view data) { t.client.script.push_back(FakeResponse::envelope(data)); }
  // Every requested URL must contain /runs/, otherwise substr gets npos and throws
  // std::out_of_range.
  std::vector<std::string> asked() const {
    std::vector<std::string> urls;
    for (const auto& r : t.client.requests) urls.push_back(r.url.substr(r.url.find("/runs/")));
    return urls;
  }

  test::FakeApp t;
  StepPacer pacer;
  Config scope{.Endpoint = "https://h", .WorkspaceID = "ws-1", .InstanceID = "inst-1"};
};

TEST(FollowSubmitted, PrintsTheLogsThenWaitsForTheEnd) {
  Following f;
  f.stream(kHello + logLine("epoch 1") + kEnd);
  f.answer(record("Running"));
  f.answer(record("Succeeded"));
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.t.out.data, "[train / attempt=1] epoch 1\n");
  EXPECT_EQ(f.t.err.data, "runId=r1\nRun r1: Running\nRun r1: Succeeded\n");
  EXPECT_EQ(f.asked(), (std::vector<std::string>{"/runs/r1/logs?attempt=latest&follow=true",
                                                 "/runs/r1", "/runs/r1"}));
}

TEST(FollowSubmitted, ReopensABrokenStreamWhileTheRunGoesOn) {
  Following f;
  // The first stream breaks and the get says Running, so it is reopened after 1 s. The second
  // repeats epoch 1 and ends, and the wait's get then sees Failed.
  f.stream(kHello + logLine("epoch 1"));  // ends without its end frame
  f.answer(record("Running"));
  f.stream(kHello + logLine("epoch 1") + logLine("epoch 2") + kEnd);
  f.answer(record("Failed"));
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Run r1 finished with status Failed");
  EXPECT_EQ(f.t.out.data,
            "[train / attempt=1] epoch 1\n[train / attempt=1] epoch 1\n"
            "[train / attempt=1] epoch 2\n");
  EXPECT_EQ(f.t.err.data,
            "runId=r1\nLog stream interrupted; reopening it (1 of 5); lines may repeat\n"
            "Run r1: Failed\n");
  EXPECT_EQ(f.pacer.pauses, std::vector<long>{1});
}

TEST(FollowSubmitted, ABreakAfterTheRunFinishedIsNotReopened) {
  Following f;
  f.stream(kHello + logLine("done"));
  // The break is met by a get that already says Succeeded, so there is no reopening: the stream,
  // that get and the wait's get make three requests.
  f.answer(record("Succeeded"));
  f.answer(record("Succeeded"));
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.t.err.data, "runId=r1\nRun r1: Succeeded\n");
  EXPECT_EQ(f.asked().size(), 3u);
}

TEST(FollowSubmitted, GivesUpAfterFiveReopenings) {
  Following f;
  // Six streams with no end frame, each followed by a Running get, give five reopenings paused 1
  // to 5 s; the sixth break is returned, after twelve requests in all.
  for (int i = 0; i < 6; ++i) {
    f.stream(kHello);
    f.answer(record("Running"));
  }
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key(), "cli.logs.streamInterrupted");
  EXPECT_EQ(f.pacer.pauses, (std::vector<long>{1, 2, 3, 4, 5}));
  EXPECT_NE(f.t.err.data.find("(5 of 5)"), std::string::npos);
  EXPECT_EQ(f.asked().size(), 12u);
}

TEST(FollowSubmitted, OtherStreamErrorsEndItAtOnce) {
  Following f;
  FakeResponse denied;
  // A 403 is not a break, so no get and no reopening follow.
  denied.status = 403;
  f.t.client.script.push_back(denied);
  auto r = f.run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().key(), "cli.logs.streamDenied");
  EXPECT_EQ(f.asked().size(), 1u);
}

}  // namespace
}  // namespace kovra
