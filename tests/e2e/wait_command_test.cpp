// workflow wait, and submit/resubmit --wait, against scripted gateways: the status lines, the
// final record, the exit status, retries, the timeout and an interrupt.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/gateway.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using std::chrono::milliseconds;
using test::Gateway;
using test::RecordedRequest;
using test::Reply;
using Args = std::vector<std::string>;

// The path of run r1 as the client requests it. script answers GETs on it, and runRequests keeps
// only the recorded requests to it, so requests to other paths are not counted there.
constexpr const char* kRun = "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/r1";
// The client's message for a failed platform request. The tests expect it followed by " (HTTP
// <status>)".
constexpr const char* kApi =
    "Platform request failed; check your token, permissions and server status";

// `more` is spliced in raw before the closing brace, so it must begin with a comma. For example,
// record("Failed") gives {"runId":"r1","status":"Failed"}.
std::string record(const std::string& status, const std::string& more = "") {
  return R"({"runId":"r1","status":")" + status + "\"" + more + "}";
}

// A client logged in to a gateway whose run r1 answers the scripted replies in turn, the last
// one for ever after.
class Wait : public testing::Test {
 protected:
  void SetUp() override { e2e::writeLoggedInConfig(kovra_, gw_.url()); }
  // Each GET of the run takes reply number served_, held at the last one, so with three replies
  // the fourth and later polls repeat the third. `replies` must hold at least one entry. served_
  // is not reset here, so a test that scripts again sets it to 0 first.
  void script(std::vector<Reply> replies) {
    replies_ = std::move(replies);
    gw_.on("GET", kRun, [this](const RecordedRequest&) {
      std::size_t i = std::min<std::size_t>(served_++, replies_.size() - 1);
      return replies_[i];
    });
  }
  static Reply ok(const std::string& data) { return Reply::json(200, e2e::envelope(data)); }
  std::vector<RecordedRequest> runRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : gw_.requests())
      if (r.path == kRun) out.push_back(r);
    return out;
  }

  Gateway gw_;
  Kovra kovra_;
  std::vector<Reply> replies_;
  // Atomic because the handler runs on the gateway's worker threads while the test thread may
  // reset it.
  std::atomic<std::size_t> served_{0};
};

TEST_F(Wait, ReportsEachStatusAndPrintsTheFinishedRecord) {
  script({ok(record("Pending")), ok(record("Running")), ok(record("Running")),
          ok(record("Succeeded", R"(,"finishedAt":"2026-12-17T06:00:00Z")"))});
  auto r = kovra_.run({"workflow", "wait", "r1", "--interval", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Four polls give three lines: the second Running answer prints nothing, so a line is written
  // only when the status changes.
  EXPECT_EQ(r.err, "Run r1: Pending\nRun r1: Running\nRun r1: Succeeded\n");
  // The finished record goes to stdout re-indented by two spaces with its keys in alphabetical
  // order, finishedAt before runId.
  EXPECT_EQ(r.out,
            "{\n  \"finishedAt\": \"2026-12-17T06:00:00Z\",\n  \"runId\": \"r1\",\n  \"status\": "
            "\"Succeeded\"\n}\n");
  auto sent = runRequests();
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& q : sent) {
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(q.body, "");
    EXPECT_EQ(q.header("Authorization"), "Bearer " + e2e::kShapedToken);
  }
}

// Failed and Cleaned both end the wait. The record is still printed, but the exit status is 1 and
// a "finished with status" line follows.
TEST_F(Wait, FinishedRunsThatDidNotSucceedExitWithOne) {
  struct Case {
    std::string data;
    std::string status;
  };
  const Case cases[] = {
      {record("Failed"), "Failed"},
      {record("Cleaned", R"(,"finishedAt":"2026-12-17T06:00:00Z")"), "Cleaned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // The counter is reset so each case starts at its own first reply; script replaces the earlier
    // handler for the same method and path.
    served_ = 0;
    script({ok(record("Running")), ok(c.data)});
    auto r = kovra_.run({"workflow", "wait", "r1", "--interval", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Run r1: Running\nRun r1: " + c.status + "\nRun r1 finished with status " +
                         c.status + "\n");
    EXPECT_NE(r.out.find("\"status\": \"" + c.status + "\""), std::string::npos) << r.out;
  }
}

TEST_F(Wait, TransientFailuresAreRetriedAndOthersEndAtOnce) {
  script({Reply::json(503, R"({"code":"ServiceUnavailable"})"), Reply::json(429, "{}"),
          ok(record("Succeeded"))});
  auto r = kovra_.run({"workflow", "wait", "r1", "--interval", "1"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // 503 and 429 count as transient: each uses one of five retries and is reported with its HTTP
  // status, and the third poll then succeeds.
  EXPECT_EQ(r.err, std::string("Run r1 could not be checked; retry 1 of 5 at the next interval: ") +
                       kApi + " (HTTP 503)\n" +
                       "Run r1 could not be checked; retry 2 of 5 at the next interval: " + kApi +
                       " (HTTP 429)\nRun r1: Succeeded\n");

  served_ = 0;
  // Recorded requests accumulate across runs on one gateway, so the count is taken before the
  // second run.
  const std::size_t before = runRequests().size();
  script({Reply::json(404, R"({"code":"ResourceNotFound"})"), ok(record("Succeeded"))});
  auto gone = kovra_.run({"workflow", "wait", "r1", "--interval", "1"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.err, std::string(kApi) + " (HTTP 404)\n");
  EXPECT_EQ(gone.out, "");
  // The 404 ends the wait after a single request; the Succeeded reply scripted after it is never
  // asked for.
  EXPECT_EQ(runRequests().size(), before + 1);
}

TEST_F(Wait, TimeoutNamesTheLastStatus) {
  script({ok(record("Running"))});
  auto r = kovra_.run({"workflow", "wait", "r1", "--interval", "1", "--timeout", "2"});
  EXPECT_EQ(r.exitCode, 1);
  // The timeout message names the status of the last successful poll.
  EXPECT_EQ(r.err, "Run r1: Running\nTimed out waiting for run r1; last status: Running\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(runRequests().size(), 2u);  // at once and after one second; the third is too late
}

TEST_F(Wait, TheTimeoutCutsASlowAnswer) {
  // Answers that take 4 seconds: the one under way is cut at the 2-second deadline and no
  // other starts.
  Reply slow = Reply::stream(200, {{"Content-Type", "application/json"}},
                             {{milliseconds(4000), e2e::envelope(record("Running"))}});
  script({slow});
  // The elapsed time shows whether the client abandoned the slow answer. The 3.5-second bound lies
  // below the 4-second delay, and "unknown" is printed because no status was ever read.
  const auto start = std::chrono::steady_clock::now();
  auto r = kovra_.run({"workflow", "wait", "r1", "--interval", "1", "--timeout", "2"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Timed out waiting for run r1; last status: unknown\n");
  EXPECT_LT(took, milliseconds(3500));
  EXPECT_EQ(runRequests().size(), 1u);
}

TEST_F(Wait, AnInterruptEndsTheWaitAndLeavesTheRunAlone) {
  script({ok(record("Running"))});
  // With a one-hour interval the client is certainly asleep between polls when the signal arrives.
  auto process = kovra_.start({"workflow", "wait", "r1", "--interval", "3600"});
  // Waiting for the first status line ensures the first poll finished before the interrupt.
  ASSERT_TRUE(process->waitForStderr("Run r1: Running\n", milliseconds(10000)));
  process->kill(SIGINT);
  auto r = kovra_.finish(*process, milliseconds(5000));
  EXPECT_TRUE(r.exited);
  // 130 is the shell convention of 128 plus the number of SIGINT.
  EXPECT_EQ(r.exitCode, 130);
  EXPECT_EQ(r.err, "Run r1: Running\n");
  EXPECT_EQ(r.out, "");
  // This counts every request to the gateway, not just run requests, so any request made on
  // interrupt besides the single GET would fail here.
  ASSERT_EQ(gw_.requests().size(), 1u);
  EXPECT_EQ(gw_.requests()[0].method, "GET");
}

// The cases show an interval outside 1 to 3600 rejected (0 and 3601), a timeout of -1 or 2592001
// rejected, --interval checked on submit --wait, --wait refused on get, and a malformed ID. Each
// case prints the English catalogue text for its key.
TEST_F(Wait, BadArgumentsSendNothing) {
  script({ok(record("Succeeded"))});
  struct Case {
    Args args;
    const char* key;
  };
  const Case cases[] = {
      {{"workflow", "wait", "_r1"}, "cli.invalidID"},
      {{"workflow", "wait"}, "cli.arguments"},
      {{"workflow", "wait", "r1", "r2"}, "cli.arguments"},
      {{"workflow", "wait", "r1", "--interval", "0"}, "cli.invalidFlags"},
      {{"workflow", "wait", "r1", "--interval", "3601"}, "cli.invalidFlags"},
      {{"workflow", "wait", "r1", "--timeout", "-1"}, "cli.invalidFlags"},
      {{"workflow", "wait", "r1", "--timeout", "2592001"}, "cli.invalidFlags"},
      {{"workflow", "submit", "-f", "x.yaml", "--wait", "--interval", "0"}, "cli.invalidFlags"},
      {{"workflow", "get", "r1", "--wait"}, "cli.invalidFlags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto r = kovra_.run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, e2e::catalogueText("en", c.key) + "\n");
  }
  // Checked after all cases: no case reached the gateway.
  EXPECT_TRUE(gw_.requests().empty());
}

#ifdef KOVRA_MOCKGW_BINARY

using e2e::MockGateway;

// Runs against a separate mock gateway process that ends every run with the given final status.
// stderr carries the requestKey and runId lines before the status lines, and stdout holds only the
// finished record.
TEST(SubmitWait, PrintsOnlyTheFinishedRunAndExitsByItsStatus) {
  const std::string dag = std::string(KOVRA_SOURCE_DIR) + "/examples/dag.yaml";
  for (const char* final : {"Succeeded", "Failed"}) {
    SCOPED_TRACE(final);
    MockGateway gateway({"--final-status", final});
    ASSERT_FALSE(gateway.endpoint().empty());
    Kovra kovra;
    auto login = kovra.run({"login", "--endpoint", gateway.endpoint(), "--workspace", "ws-demo"});
    ASSERT_EQ(login.exitCode, 0) << login.err;
    const bool succeeded = std::string(final) == "Succeeded";

    auto r = kovra.run({"workflow", "submit", "-f", dag, "--ray-cluster", "rc-gpu", "--wait",
                        "--interval", "1", "--request-key", "key-1"});
    EXPECT_EQ(r.exitCode, succeeded ? 0 : 1) << r.err;
    std::string err =
        "requestKey=key-1\nrunId=run-0001\nRun run-0001: " + std::string(final) + "\n";
    if (!succeeded) err += "Run run-0001 finished with status Failed\n";
    EXPECT_EQ(r.err, err);
    // rfind with position 0 tests that stdout begins with a JSON object.
    EXPECT_EQ(r.out.rfind("{\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\"runId\": \"run-0001\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"status\": \"" + std::string(final) + "\""), std::string::npos);
    EXPECT_NE(r.out.find("\"finishedAt\": "), std::string::npos);

    // The finished record is printed in the view --output chose.
    auto again = kovra.run({"workflow", "resubmit", "run-0001", "--wait", "--request-key", "key-2",
                            "--interval", "1", "-o", "name"});
    EXPECT_EQ(again.exitCode, succeeded ? 0 : 1) << again.err;
    // Only the prefix is fixed here; the lines after the status depend on the final status.
    EXPECT_EQ(again.err.rfind("requestKey=key-2\nrunId=run-0002\nRun run-0002: ", 0), 0u)
        << again.err;
    EXPECT_EQ(again.out, "run-0002\n");
  }
}

#endif  // KOVRA_MOCKGW_BINARY

}  // namespace
}  // namespace kovra
