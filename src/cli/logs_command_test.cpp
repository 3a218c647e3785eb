#include "cli/logs_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using test::FakeApp;
using test::FakeResponse;

constexpr char kLogs[] = "https://gw.example/api/v1/workspaces/ws1/argoInstances/in1/runs/r-9/logs";

TEST(LogsCommand, FollowWithTailIsRefusedBeforeAnyRequest) {
  FakeApp fx;
  Config config{.Endpoint = "https://gw.example", .WorkspaceID = "ws1", .InstanceID = "in1"};
  Result<void> r = logsCommand(fx.app, "tok", config, {.runID = "r-9", .tail = 5, .follow = true});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "Combining --follow with --tail is not supported yet. Remove --tail.");
  EXPECT_TRUE(fx.client.requests.empty());
}

// The query or the stream is chosen by --follow; the parameters decide the first URL.
TEST(LogsCommand, ParametersRouteAndMode) {
  struct Case {
    LogsOptions options;
    std::string query, accept;
  };
  const std::vector<Case> cases = {
      {{.runID = "r-9"}, "attempt=latest&tailLines=-1", "application/json"},
      {{.runID = "r-9", .node = "a b", .attempt = "all", .tail = 0},
       "attempt=all&nodeName=a+b&tailLines=0",
       "application/json"},
      {{.runID = "r-9", .attempt = "3", .tail = 100000},
       "attempt=3&tailLines=100000",
       "application/json"},
      {{.runID = "r-9", .follow = true}, "attempt=latest&follow=true", "text/event-stream"},
      {{.runID = "r-9", .node = "n/1", .tail = -1, .follow = true},
       "attempt=latest&follow=true&nodeName=n%2F1",
       "text/event-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    FakeApp fx;
    Config config{.Endpoint = "https://gw.example/", .WorkspaceID = "ws1", .InstanceID = "in1"};
    FakeResponse answer;
    answer.status = 500;
    fx.client.script.push_back(answer);
    Result<void> r = logsCommand(fx.app, "tok", config, c.options);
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
