// `workflow logs` without --follow against a recording gateway: the query strings on the wire,
// the pages followed by their cursor, and the exact bytes on standard output and standard error
// for every status a page or an execution can have.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Every logs request in these tests goes to this path, which is built from the workspace and
// instance written into the config by SetUp, so the two must change together.
constexpr const char* kLogs = "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/r1/logs";
// This is the query the client sends for the first page when no flags are given; handlers compare
// the whole string against it to tell the first page from the pages that follow a cursor.
constexpr const char* kFirstQuery = "attempt=latest&tailLines=-1";

std::string text(std::string_view key) { return e2e::catalogueText("en", key); }
// Each catalogue message is expected as one whole line, so the trailing line feed is part of every
// byte-for-byte comparison below.
std::string message(std::string_view key) { return text(key) + "\n"; }

// A page of run r1 with `status` and the JSON objects of `items`, and `nextToken` when not empty.
std::string page(std::string_view items, std::string_view nextToken = "",
                 std::string_view status = "Ready") {
  // `items` is spliced in raw, so callers pass comma-joined objects, or "" for an empty array;
  // page("") yields {"runId":"r1","status":"Ready","items":[]}.
  std::string p = R"({"runId":"r1","status":")" + std::string(status) + R"(","items":[)" +
                  std::string(items) + "]";
  // An empty `nextToken` leaves the field out entirely, and that absence is what marks a page as
  // the last one.
  if (!nextToken.empty()) p += R"(,"nextToken":")" + std::string(nextToken) + "\"";
  return p + "}";
}

// An execution of `node`, attempt 1, with `status` and `logs`.
std::string item(std::string_view node, std::string_view status, std::string_view logs = "") {
  // `logs` is spliced into a JSON string unescaped, so callers write JSON escapes: "one\\n" puts
  // the two characters \n on the wire, and the client decodes them to one line feed.
  return R"({"nodeName":")" + std::string(node) + R"(","attempt":1,"status":")" +
         std::string(status) + R"(","logs":")" + std::string(logs) + "\"}";
}

// Holds a gateway handler until the test lets it go; opened at tear-down so no handler is left
// waiting on a finished test.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      // The flag stays set once it is opened, so a wait that starts after open() returns at once
      // instead of blocking.
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The predicate covers spurious wake-ups and an open() that came first, and the 15-second
    // bound lets a handler give up even if the gate is never opened.
    cv_.wait_for(lock, std::chrono::seconds(15), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A client logged in to the gateway with workspace ws-1 and instance inst-1.
class LogsQuery : public testing::Test {
 protected:
  void SetUp() override {
    e2e::writeFile(kovra_.configPath(), R"({"endpoint":")" + gw_.url() +
                                            R"(","workspaceId":"ws-1","instanceId":"inst-1"})");
  }
  // A handler still blocked in Gate::wait must be released before the gateway is torn down, or
  // destroying it would wait on that handler.
  void TearDown() override { gate_.open(); }

  // Answers the first request with `first` and every later one with `later`.
  void answer(const std::string& first, const Reply& later) {
    // The handler takes `first` and `later` by value because it runs on requests after answer()
    // has returned.
    gw_.on("GET", kLogs, [first, later](const RecordedRequest& r) {
      // Only the exact first-page query gets `first`, and every cursor request gets `later`; so a
      // run with extra flags would get `later` even for its first page.
      if (r.query == kFirstQuery) return Reply::json(200, e2e::envelope(first));
      return later;
    });
  }

  Gate gate_;  // outlives the gateway, whose handlers may wait on it
  Gateway gw_;
  Kovra kovra_;
};

TEST_F(LogsQuery, QueryStringsOnTheWire) {
  struct Case {
    Args flags;
    std::string query;
  };
  // Query keys come out in alphabetical order whatever the order of the flags (the fourth case
  // gives --tail first yet tailLines ends the query). Values are form-encoded: a space becomes +,
  // and ( : / & ) become %28 %3A %2F %26 %29.
  const std::vector<Case> cases = {
      {{}, "attempt=latest&tailLines=-1"},
      {{"--node", "a b"}, "attempt=latest&nodeName=a+b&tailLines=-1"},
      {{"--attempt", "all"}, "attempt=all&tailLines=-1"},
      {{"--tail", "0", "--attempt", "3", "--node", "fan-out(0:x/y&z)"},
       "attempt=3&nodeName=fan-out%280%3Ax%2Fy%26z%29&tailLines=0"},
      {{"--tail", "100000"}, "attempt=latest&tailLines=100000"},
  };
  // One empty, Ready page without a cursor serves every case, so each run prints nothing, exits 0
  // and sends exactly one request.
  gw_.on("GET", kLogs, Reply::json(200, e2e::envelope(page(""))));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The gateway's record accumulates across cases, so each case is checked against the count
    // taken before its own run.
    std::size_t before = gw_.requests().size();
    Args args = {"workflow", "logs", "r1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto result = kovra_.run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");

    auto seen = gw_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const RecordedRequest& r = seen.back();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, kLogs);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + e2e::kShapedToken);
    EXPECT_EQ(r.body, "");
  }
}

// Each page is on the terminal before the next one is asked for; the cursor of every page goes
// into the next request, logs lost on the first page are still reported after the last, and all
// pages travel over one connection.
TEST_F(LogsQuery, PagesFollowTheirCursorAndArePrintedAsTheyArrive) {
  // 1 + 127 = 128 characters; the BadPagesFailAfterWhatWasPrinted test shows that 129 is refused.
  const std::string longest = "d" + std::string(127, 'x');  // the longest identifier
  gw_.on("GET", kLogs, [this, longest](const RecordedRequest& r) {
    // The first page mixes a printable execution with an Unavailable one and hands back cursor c1.
    if (r.query == kFirstQuery) {
      return Reply::json(
          200, e2e::envelope(
                   page(item("a", "Available", "one\\n") + "," + item("u", "Unavailable"), "c1")));
    }
    if (r.query == "attempt=latest&nextToken=c1&tailLines=-1") {
      // Holding this reply proves the first page reached the terminal while the second page had
      // not yet been answered.
      gate_.wait();
      return Reply::json(200, e2e::envelope(page(item("b", "Available", "two"), longest)));
    }
    // The 128-character cursor must come back verbatim in the third query.
    if (r.query == "attempt=latest&nextToken=" + longest + "&tailLines=-1") {
      return Reply::json(200, e2e::envelope(page(item("c", "Available", "three\\n"))));
    }
    // Any unexpected query gets a 500, which would show up as a failed run.
    return Reply::json(500, "{}");
  });

  auto process = kovra_.start({"workflow", "logs", "r1"});
  EXPECT_TRUE(process->waitForStdout("[a / attempt=1]\none\n", milliseconds(10000)));
  EXPECT_TRUE(process->waitForStderr("[u / attempt=1] " + message("cli.logs.unavailable"),
                                     milliseconds(10000)));
  // The second request must have reached the gateway before the gate is opened, so the order of
  // fetching and printing is really tested.
  EXPECT_TRUE(gw_.waitForRequests(2, milliseconds(10000)));
  gate_.open();
  auto result = kovra_.finish(*process);

  // The exit code is 1 because of the Unavailable execution on the first page, yet all three pages
  // are still fetched and printed.
  EXPECT_EQ(result.exitCode, 1);
  // The text "two" has no trailing line feed but is still followed by one, while "one\n" does not
  // gain a second one.
  EXPECT_EQ(result.out, "[a / attempt=1]\none\n[b / attempt=1]\ntwo\n[c / attempt=1]\nthree\n");
  // The unavailable notice comes as the first page is printed, and the incomplete notice only
  // after the last page.
  EXPECT_EQ(result.err,
            "[u / attempt=1] " + message("cli.logs.unavailable") + message("cli.logs.incomplete"));
  auto seen = gw_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].query, kFirstQuery);
  EXPECT_EQ(seen[1].query, "attempt=latest&nextToken=c1&tailLines=-1");
  EXPECT_EQ(seen[2].query, "attempt=latest&nextToken=" + longest + "&tailLines=-1");
  // The whole query keeps one connection: every page came from the same client port.
  EXPECT_NE(seen[0].remotePort, 0);
  EXPECT_EQ(seen[1].remotePort, seen[0].remotePort);
  EXPECT_EQ(seen[2].remotePort, seen[0].remotePort);
}

// One page each: what reaches standard output and standard error, byte for byte.
TEST_F(LogsQuery, EveryStatusAsPrinted) {
  // This is a second value with the token's shape that differs from the configured token, so
  // redaction cannot rely on matching the configured value alone.
  const std::string otherToken = std::string(KOVRA_TOKEN_PREFIX) + "Other_9-z";
  struct Case {
    std::string name;
    std::string data;
    std::string out, err;
    int exitCode = 0;
    std::string token = "";  // ARGO_TOKEN when not the default
  };
  const std::vector<Case> cases = {
      {"ready without items", page(""), "", ""},
      {"no executions", page("", "", "NoExecutions"), "", message("cli.logs.noExecutions")},
      {"execution not found: the notice, the items, then lost logs",
       page(item("a", "Available", "hi\\n"), "", "ExecutionNotFound"), "[a / attempt=1]\nhi\n",
       message("cli.logs.executionNotFound") + message("cli.logs.incomplete"), 1},
      {"available with the short header",
       page(R"({"executionId":"e1","nodeKey":"train","nodeName":"train","attempt":2,)"
            R"("status":"Available","logs":"epoch 1\r\nepoch 2"})"),
       "[train / attempt=2]\nepoch 1\nepoch 2\n", ""},
      {"available with the long header",
       page(R"j({"nodeKey":"train-3141","nodeName":"train(0)","attempt":1,)j"
            R"("status":"Available","logs":"done\n"})"),
       "[train(0) / attempt=1 / nodeKey=train-3141]\ndone\n", ""},
      {"available and empty: the header alone", page(item("prep", "Available")),
       "[prep / attempt=1]\n", ""},
      {"available and truncated: the text, then the notice",
       page(R"({"nodeName":"big","attempt":1,"status":"Available","logs":"tail",)"
            R"("truncated":true})"),
       "[big / attempt=1]\ntail\n", "[big / attempt=1] " + message("cli.logs.truncated")},
      {"empty", page(item("prep", "Empty", "not shown")), "",
       "[prep / attempt=1] " + message("cli.logs.empty")},
      {"not started", page(item("prep", "NotStarted")), "",
       "[prep / attempt=1] " + message("cli.logs.notStarted")},
      {"pending and truncated",
       page(R"({"nodeName":"prep","attempt":1,"status":"Pending","truncated":true})"), "",
       "[prep / attempt=1] " + message("cli.logs.pending") + "[prep / attempt=1] " +
           message("cli.logs.truncated")},
      {"unavailable", page(item("gone", "Unavailable", "not shown")), "",
       "[gone / attempt=1] " + message("cli.logs.unavailable") + message("cli.logs.incomplete"), 1},
      {"query failed", page(item("gone", "QueryFailed")), "",
       "[gone / attempt=1] " + message("cli.logs.queryFailed") + message("cli.logs.incomplete"), 1},
      {"a line feed and an escape in the header",
       page(R"({"nodeName":"eval\nstep","nodeKey":"k\u001b[2J","attempt":1,)"
            R"("status":"Empty"})"),
       "", "[eval\\u000astep / attempt=1 / nodeKey=k\\u001b[2J] " + message("cli.logs.empty")},
      {"escape sequences, a lone CR and a tab in the text",
       page(item("n", "Available", R"(\u001b[31mred\u001b[0m\rover\n\ttab)")),
       "[n / attempt=1]\n\\u001b[31mred\\u001b[0m\\u000dover\n\ttab\n", ""},
      {"tokens in a log line and a header",
       page(item("n-" + e2e::kShapedToken, "Available",
                 "login with " + e2e::kShapedToken + " then " + otherToken + "!\\n")),
       "[n-[REDACTED] / attempt=1]\nlogin with [REDACTED] then [REDACTED]!\n", ""},
      {"the configured token without the platform's shape",
       page(item("n", "Available", "x=" + e2e::kOpaqueToken + "\\n")),
       "[n / attempt=1]\nx=[REDACTED]\n", "", 0, e2e::kOpaqueToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case keeps an ARGO_TOKEN set for one case from leaking into the next, and
    // it reuses the fixture's config so it still points at the same gateway.
    Kovra kovra;
    e2e::writeFile(kovra.configPath(), e2e::readFile(kovra_.configPath()));
    if (!c.token.empty()) kovra.setEnv("ARGO_TOKEN", c.token);
    gw_.on("GET", kLogs, Reply::json(200, e2e::envelope(c.data)));
    auto result = kovra.run({"workflow", "logs", "r1"});
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// A second page that breaks the rules ends the query with cli.response; what the pages printed
// before the fault stays printed and no further page is asked for.
TEST_F(LogsQuery, BadPagesFailAfterWhatWasPrinted) {
  // The cursor c5 forces a second request, whose page is the one under test.
  const std::string first = page(item("one", "Available", "first\\n"), "c5");
  const std::string good = item("two", "Available", "ok");
  const std::string printedFirst = "[one / attempt=1]\nfirst\n";
  // When the fault lies inside the items or the cursor, the valid item "two" is still printed; a
  // page with no items or for another run prints nothing of its own.
  const std::string printedGood = printedFirst + "[two / attempt=1]\nok\n";
  struct Case {
    std::string name, second, out;
  };
  // "c49" sorts before "c5" byte by byte, so the cursor case names refer to string order, not to
  // numeric order.
  const std::vector<Case> cases = {
      {"lower-case item status", page(good + "," + item("t", "available")), printedGood},
      {"missing items", R"({"runId":"r1","status":"Ready"})", printedFirst},
      {"other run", R"({"runId":"r2","status":"Ready","items":[)" + good + "]}", printedFirst},
      {"attempt 0", page(good + R"(,{"nodeName":"t","attempt":0,"status":"Available","logs":"x"})"),
       printedGood},
      {"cursor of 129 characters", page(good, "d" + std::string(128, 'x')), printedGood},
      {"cursor equal to the last", page(good, "c5"), printedGood},
      {"cursor before the last", page(good, "c49"), printedGood},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = gw_.requests().size();
    answer(first, Reply::json(200, e2e::envelope(c.second)));
    auto result = kovra_.run({"workflow", "logs", "r1"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, message("cli.response"));
    // Exactly two requests in every case: the faulty second page ends the query, and no third page
    // is requested.
    EXPECT_EQ(gw_.requests().size(), before + 2);
  }
}

TEST_F(LogsQuery, RunNotFound) {
  struct Case {
    std::string name;
    Reply later;  // the answer to the second page
    std::string first;
    std::string out, err;
  };
  const std::string printed = "[a / attempt=1]\nkept\n";
  const std::string notFound = R"({"code":"ResourceNotFound","message":"no such run"})";
  const std::vector<Case> cases = {
      {"status 404 on the first page", {}, "", "", message("cli.logs.runNotFound")},
      {"envelope refused on a later page",
       Reply::json(200, R"({"success":false,"code":"ResourceNotFound","data":null})"),
       page(item("a", "Available", "kept"), "c1"), printed, message("cli.logs.runNotFound")},
      {"another platform code keeps the platform error",
       Reply::json(404, R"({"code":"NoSuchThing"})"), page(item("a", "Available", "kept"), "c1"),
       printed, text("cli.apiError") + " (HTTP 404)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.first.empty()) {
      gw_.on("GET", kLogs, Reply::json(404, notFound));
    } else {
      answer(c.first, c.later);
    }
    auto result = kovra_.run({"workflow", "logs", "r1"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(LogsQuery, FollowWithTailIsRefusedBeforeAnyRequest) {
  gw_.on("GET", kLogs, Reply::json(200, e2e::envelope(page(""))));
  // The refusal holds in either order and for the --tail=value spelling, and it holds for a tail
  // of 0.
  for (const Args& flags :
       {Args{"--follow", "--tail", "5"}, Args{"-f", "--tail", "0"}, Args{"--tail=100000", "-f"}}) {
    SCOPED_TRACE(flags.front() + " " + flags.back());
    Args args = {"workflow", "logs", "r1"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto result = kovra_.run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, message("cli.logs.followTail"));
  }
  // None of the three runs reached the gateway.
  EXPECT_TRUE(gw_.requests().empty());
}

}  // namespace
}  // namespace kovra
