/*
 * Tests logsCommand against a fake HTTP client. A --follow with an explicit tail must fail with
 * its message and send nothing. Each flag combination must send exactly one request to the run's
 * log route, with the expected query and Accept header.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using test::FakeApp;
using test::FakeResponse;

// The flags of `workflow logs` over their defaults.
Options logsFlags(std::string node, std::string attempt, std::int64_t tail, bool follow) {
  Options o;
  o.node = std::move(node);
  o.attempt = std::move(attempt);
  o.tail = tail;
  o.follow = follow;
  return o;
}

// The second test's endpoint ends with "/", and its URLs must still equal this one exactly.
constexpr char kLogs[] = "https://gw.example/api/v1/workspaces/ws1/argoInstances/in1/runs/r-9/logs";

TEST(LogsCommand, FollowWithTailIsRefusedBeforeAnyRequest) {
  FakeApp fx;
  Config config{.Endpoint = "https://gw.example", .WorkspaceID = "ws1", .InstanceID = "in1"};
  const Options o = logsFlags("", "latest", 5, true);
  Result<void> r = logsCommand(fx.app, Call{o, config, "tok", "r-9", ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Combining --follow with --tail is not supported yet. Remove --tail.");
  EXPECT_TRUE(fx.client.requests.empty());
}

// The query or the stream is chosen by --follow; the parameters decide the first URL.
TEST(LogsCommand, ParametersRouteAndMode) {
  struct Case {
    Options options;
    std::string query, accept;
  };
  // nodeName is escaped ("a b" as "a+b", "n/1" as "n%2F1"), and tailLines is passed as written
  // even for 0 and 100000. The follow cases carry no tailLines and ask for text/event-stream.
  const std::vector<Case> cases = {
      {logsFlags("", "latest", -1, false), "attempt=latest&tailLines=-1", "application/json"},
      {logsFlags("a b", "all", 0, false), "attempt=all&nodeName=a+b&tailLines=0",
       "application/json"},
      {logsFlags("", "3", 100000, false), "attempt=3&tailLines=100000", "application/json"},
      {logsFlags("", "latest", -1, true), "attempt=latest&follow=true", "text/event-stream"},
      {logsFlags("n/1", "latest", -1, true), "attempt=latest&follow=true&nodeName=n%2F1",
       "text/event-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakeApp fx;
    Config config{.Endpoint = "https://gw.example/", .WorkspaceID = "ws1", .InstanceID = "in1"};
    FakeResponse answer;
    // A 500 answer ends the command after its first request, so only that request's URL and
    // headers are checked, and the command is expected to fail.
    answer.status = 500;
    fx.client.script.push_back(answer);
    Result<void> r = logsCommand(fx.app, Call{c.options, config, "tok", "r-9", ""});
    EXPECT_FALSE(r.ok());
    ASSERT_EQ(fx.client.requests.size(), 1u);
    EXPECT_EQ(fx.client.requests[0].url, std::string(kLogs) + "?" + c.query);
    std::string accept;
    for (const auto& [name, value] : fx.client.requests[0].headers)
      if (name == "Accept") accept = value;
    EXPECT_EQ(accept, c.accept);
  }
}

}  // namespace
}  // namespace kovra
