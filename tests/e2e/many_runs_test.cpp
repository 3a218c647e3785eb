// Working with many runs: list --all and its filters, workflow nodes, wait for several runs, and
// submit --log, against a scripted gateway.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/gateway.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using test::Gateway;
using test::RecordedRequest;
using test::Reply;
using Args = std::vector<std::string>;

constexpr const char* kRuns = "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs";

// `more` is appended raw before the closing brace, so it has to begin with a comma.
std::string run(std::string_view id, std::string_view status, std::string_view more = "") {
  return R"({"runId":")" + std::string(id) + R"(","status":")" + std::string(status) + "\"" +
         std::string(more) + "}";
}

class ManyRuns : public testing::Test {
 protected:
  void SetUp() override { e2e::writeLoggedInConfig(kovra_, gw_.url()); }

  // The list's pages by their query.
  void pages(std::vector<std::pair<std::string, std::string>> byQuery) {
    // A page is served only for an exact, whole-query match; any other query gets a 500, so an
    // unexpected request fails the run.
    gw_.on("GET", kRuns, [byQuery](const RecordedRequest& r) {
      for (const auto& [query, data] : byQuery)
        if (r.query == query) return Reply::json(200, e2e::envelope(data));
      return Reply::json(500, R"({"code":"InternalError"})");
    });
  }
  std::vector<std::string> queries() const {
    std::vector<std::string> out;
    for (const auto& r : gw_.requests()) out.push_back(r.query);
    return out;
  }

  Gateway gw_;
  Kovra kovra_;
};

TEST_F(ManyRuns, ListAllFollowsEveryPageAndPrintsOneResult) {
  // The second run carries a token in an unlisted field, so the test checks redaction inside
  // arbitrary run data.
  pages({{"maxResults=2", "{\"runs\":[" + run("r1", "Running") + "," +
                              run("r2", "Failed", R"(,"note":")" + e2e::kShapedToken + "\"") +
                              "],\"nextToken\":\"c1\"}"},
         {"maxResults=2&nextToken=c1", "{\"runs\":[" + run("r3", "Succeeded") + "]}"}});
  auto json = kovra_.run({"workflow", "list", "--all", "--max-results", "2"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.err, "");
  // The pages are merged into one document whose keys come out sorted ("note" before "runId"),
  // with the token redacted.
  EXPECT_EQ(json.out, R"({
  "runs": [
    {
      "runId": "r1",
      "status": "Running"
    },
    {
      "note": "[REDACTED]",
      "runId": "r2",
      "status": "Failed"
    },
    {
      "runId": "r3",
      "status": "Succeeded"
    }
  ]
}
)");
  EXPECT_EQ(queries(), (std::vector<std::string>{"maxResults=2", "maxResults=2&nextToken=c1"}));

  // Status filtering ignores case: "running,SUCCEEDED" keeps r1 and r3 and drops the Failed r2.
  auto names = kovra_.run({"workflow", "list", "--all", "--max-results=2", "-o", "name", "--status",
                           "running,SUCCEEDED"});
  EXPECT_EQ(names.exitCode, 0) << names.err;
  EXPECT_EQ(names.out, "r1\nr3\n");

  // Without --all, --limit 2 stops after two runs and prints no notice about further pages.
  auto limited =
      kovra_.run({"workflow", "list", "--limit", "2", "--max-results", "2", "-o", "name"});
  EXPECT_EQ(limited.out, "r1\nr2\n");
  EXPECT_EQ(limited.err, "");
}

TEST_F(ManyRuns, AHalfWalkPrintsNoJSONButTheNamesItHad) {
  // The second page hands back the same cursor c1, which the client treats as a loop instead of
  // requesting it forever.
  pages({{"maxResults=20", "{\"runs\":[" + run("r1", "Running") + "],\"nextToken\":\"c1\"}"},
         {"maxResults=20&nextToken=c1",
          "{\"runs\":[" + run("r2", "Running") + "],\"nextToken\":\"c1\"}"}});
  const std::string loop = e2e::catalogueText("en", "cli.list.cursorLoop") + "\n";
  auto json = kovra_.run({"workflow", "list", "--all"});
  EXPECT_EQ(json.exitCode, 1);
  // JSON output is all or nothing, so a walk that was cut short prints no JSON, while name output
  // keeps the names it already had.
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, loop);
  auto names = kovra_.run({"workflow", "list", "--all", "-o", "name"});
  EXPECT_EQ(names.exitCode, 1);
  EXPECT_EQ(names.out, "r1\nr2\n");
  EXPECT_EQ(names.err, loop);
}

TEST_F(ManyRuns, FiltersOfOnePageKeepTheCursor) {
  pages({{"maxResults=20",
          "{\"runs\":[" + run("old", "Running", R"(,"createdAt":"2020-01-01T00:00:00Z")") + "," +
              run("new", "Running", R"(,"createdAt":"2999-01-01T00:00:00Z")") + "," +
              run("undated", "Running") + "],\"nextToken\":\"c1\"}"}});
  // 1h30m is 3600 + 1800 = 5400 seconds, and it is echoed as 5400s in the next-page hint. The 2020
  // run is filtered out, the 2999 run is kept, and so is the undated one.
  auto names = kovra_.run({"workflow", "list", "--since", "1h30m", "-o", "name"});
  EXPECT_EQ(names.exitCode, 0) << names.err;
  EXPECT_EQ(names.out, "new\nundated\n");
  EXPECT_EQ(
      names.err,
      "More runs; the next page: kovra workflow list --since 5400s -o name --next-token c1\n");
  auto json = kovra_.run({"workflow", "list", "--status", "Failed"});
  // Even when the filter leaves no runs, the page's cursor is still kept in the output.
  EXPECT_EQ(json.out, "{\n  \"nextToken\": \"c1\",\n  \"runs\": []\n}\n");
  // One request per command: without --all the cursor is reported, not followed.
  EXPECT_EQ(gw_.requests().size(), 2u);
}

TEST_F(ManyRuns, BadValuesSendNothing) {
  // Values out of range (a limit of 0 or 100001, a since of 0), an empty or blank status item, an
  // unknown unit, and flags that do not fit the command are all refused before any request.
  for (const Args& args :
       {Args{"workflow", "list", "--limit", "0"}, Args{"workflow", "list", "--limit", "100001"},
        Args{"workflow", "list", "--status", ""}, Args{"workflow", "list", "--status", "a,,b"},
        Args{"workflow", "list", "--since", "0"}, Args{"workflow", "list", "--since", "3x"},
        Args{"workflow", "get", "r1", "--all"}, Args{"workflow", "nodes", "r1", "-o", "wide-open"},
        Args{"workflow", "wait", "r1", "--log"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto r = kovra_.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, e2e::catalogueText("en", "cli.invalidFlags") + "\n");
  }
  EXPECT_TRUE(gw_.requests().empty());
}

TEST_F(ManyRuns, NodesListsEveryExecution) {
  const std::string logs = std::string(kRuns) + "/r1/logs";
  gw_.on("GET", logs, [](const RecordedRequest& r) {
    const std::string items =
        R"x({"executionId":"e1","nodeName":"evaluate(0:shard-a)","nodeKey":"evaluate-0",)x"
        R"("attempt":1,"status":"Unavailable"},)"
        R"x({"executionId":"e2","nodeName":"evaluate(0:shard-a)","nodeKey":"evaluate-0",)x"
        R"("attempt":2,"status":"Available","logs":""})";
    // The first request asks for every attempt with no log text, and gets cursor p2; every other
    // query gets the page holding train.
    if (r.query == "attempt=all&tailLines=0")
      return Reply::json(200, e2e::envelope(R"({"runId":"r1","status":"Ready","items":[)" + items +
                                            R"(],"nextToken":"p2"})"));
    return Reply::json(200,
                       e2e::envelope(R"({"runId":"r1","status":"Ready","items":[)"
                                     R"({"nodeName":"train","attempt":1,"status":"Empty"}]})"));
  });
  auto table = kovra_.run({"workflow", "nodes", "r1", "-o", "table"});
  EXPECT_EQ(table.exitCode, 0) << table.err;
  // The columns are padded to the widest value plus two spaces, and a missing nodeKey shows as
  // "-".
  EXPECT_EQ(table.out,
            "NODE                 NODE KEY    ATTEMPT  LOGS\n"
            "evaluate(0:shard-a)  evaluate-0  1        Unavailable\n"
            "evaluate(0:shard-a)  evaluate-0  2        Available\n"
            "train                -           1        Empty\n");
  auto names = kovra_.run({"workflow", "nodes", "r1", "-o", "name"});
  // The name output lists each node once, even though evaluate(0:shard-a) has two attempts.
  EXPECT_EQ(names.out, "evaluate(0:shard-a)\ntrain\n");
  auto json = kovra_.run({"workflow", "nodes", "r1"});
  EXPECT_EQ(json.exitCode, 0);
  EXPECT_NE(json.out.find("\"nodeKey\": \"evaluate-0\""), std::string::npos) << json.out;
  // This is the table run's second request, which carries the p2 cursor.
  EXPECT_EQ(gw_.requests()[1].query, "attempt=all&nextToken=p2&tailLines=0");

  auto missing = kovra_.run({"workflow", "nodes", "r9"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.out, "");
}

TEST_F(ManyRuns, WaitForSeveralRuns) {
  gw_.on("GET", std::string(kRuns) + "/a", Reply::json(200, e2e::envelope(run("a", "Succeeded"))));
  gw_.on("GET", std::string(kRuns) + "/b", Reply::json(200, e2e::envelope(run("b", "Failed"))));
  auto both = kovra_.run({"workflow", "wait", "a", "b", "--interval", "1s"});
  // Both runs are reported in argument order; the exit code is 1 because b ended Failed.
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_EQ(both.out,
            "[\n  {\n    \"runId\": \"a\",\n    \"status\": \"Succeeded\"\n  },\n  {\n"
            "    \"runId\": \"b\",\n    \"status\": \"Failed\"\n  }\n]\n");
  EXPECT_EQ(both.err, "Run a: Succeeded\nRun b: Failed\nRun b finished with status Failed\n");
  // With --any, the first run found finished is enough, so only a is printed and the exit code is
  // 0.
  auto any = kovra_.run({"workflow", "wait", "a", "b", "--any", "-o", "name"});
  EXPECT_EQ(any.exitCode, 0) << any.err;
  EXPECT_EQ(any.out, "a\n");
}

TEST_F(ManyRuns, SubmitLogReadsStandardInputAndFollowsTheRun) {
  gw_.on("POST", kRuns, Reply::json(200, e2e::envelope(R"({"runId":"r1","status":"Pending"})")));
  // The follow stream sends hello, one log event and end as server-sent events, and the stream is
  // marked with the content type and the protocol header.
  gw_.on("GET", std::string(kRuns) + "/r1/logs",
         Reply::stream(200, {{"Content-Type", "text/event-stream"}, {"X-Argo-Log-Protocol", "1"}},
                       {{{},
                         "data: {\"type\":\"hello\",\"runId\":\"r1\"}\n\n"
                         "data: {\"type\":\"log\",\"runId\":\"r1\",\"executionId\":\"e1\","
                         "\"nodeName\":\"main\",\"attempt\":1,\"text\":\"hello\\n\"}\n\n"
                         "data: {\"type\":\"end\",\"runId\":\"r1\"}\n\n"}}));
  gw_.on("GET", std::string(kRuns) + "/r1",
         Reply::json(200, e2e::envelope(run("r1", "Succeeded"))));
  kovra_.setStdin(std::string(KOVRA_SOURCE_DIR) + "/examples/steps.yaml");
  // The two --ray-cluster flags are merged into one rayClusters map in the POST body.
  auto r = kovra_.run({"workflow", "submit", "-f", "-", "--log", "--request-key", "key-1",
                       "--ray-cluster", "cpu=rc-1", "--ray-cluster", "gpu=rc-2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "[main / attempt=1] hello\n");
  EXPECT_EQ(r.err, "requestKey=key-1\nrunId=r1\nRun r1: Succeeded\n");
  auto seen = gw_.requests();
  // Exactly three requests: the submit, the followed logs, and one read of the run's final status.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[0].body.find("\"rayClusters\":{\"cpu\":\"rc-1\",\"gpu\":\"rc-2\"}"),
            std::string::npos);
  // The submitted run is followed through its latest attempt, with follow=true on the query.
  EXPECT_EQ(seen[1].query, "attempt=latest&follow=true");
}

}  // namespace
}  // namespace kovra
