// A whole user session against kovra-mockgw, as the README demo runs it, with its outputs
// checked: login, submit (and its idempotent replay), list, get, logs, logs --follow, stop,
// delete, and what the client says about a run that is gone.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"

namespace kovra::e2e {
namespace {

#ifdef KOVRA_MOCKGW_BINARY

using e2e::MockGateway;

// KOVRA_SOURCE_DIR is pasted in front as a string, so example("dag.yaml") gives "<source
// dir>/examples/dag.yaml".
std::string example(const char* name) {
  return std::string(KOVRA_SOURCE_DIR) + "/examples/" + name;
}

// Logs in to a fresh mock and submits examples/dag.yaml; the run is run-0001.
struct Session {
  // Declared before kovra, so the mock is built before the client and destroyed after it.
  MockGateway gateway;
  Kovra kovra;

  // The faults go straight to the mock, e.g. {"--fault", "logs:lost"}. A failed login is only
  // recorded as a failure: the session is still built, and the later steps report their own
  // failures.
  explicit Session(std::vector<std::string> faults = {}) : gateway(std::move(faults)) {
    auto login = kovra.run({"login", "--endpoint", gateway.endpoint(), "--workspace", "ws-demo"});
    EXPECT_EQ(login.exitCode, 0) << login.err;
  }
  // The fixed arguments bind the file's Ray alias ray-gpu to rc-gpu-a100. Any extra arguments,
  // such as {"--request-key", key}, follow them.
  test::ProcessResult submit(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"workflow",          "submit",        "-f",
                                     example("dag.yaml"), "--ray-cluster", "ray-gpu=rc-gpu-a100"};
    args.insert(args.end(), extra.begin(), extra.end());
    return kovra.run(args);
  }
};

TEST(Session, LoginSubmitListGetLogsStopDelete) {
  Session s;
  // Every later step talks to this address, so the test stops here when the mock gave none.
  ASSERT_FALSE(s.gateway.endpoint().empty());
  // Login was given only an endpoint and a workspace, yet the saved configuration must name the
  // instance argo-demo.
  EXPECT_NE(readFile(s.kovra.configPath()).find("\"instanceId\": \"argo-demo\""),
            std::string::npos);

  auto submitted = s.submit();
  ASSERT_EQ(submitted.exitCode, 0) << submitted.err;
  std::smatch key;
  // regex_match needs the whole of standard error to be that one line: "requestKey=" followed by
  // 32 lowercase hex digits. key[1] keeps the digits for the replay below.
  ASSERT_TRUE(std::regex_match(submitted.err, key, std::regex("requestKey=([0-9a-f]{32})\n")))
      << submitted.err;
  EXPECT_NE(submitted.out.find("\"runId\": \"run-0001\""), std::string::npos) << submitted.out;

  // The same key again is the same submission: no second run.
  auto replayed = s.submit({"--request-key", key[1]});
  ASSERT_EQ(replayed.exitCode, 0) << replayed.err;
  EXPECT_NE(replayed.out.find("\"runId\": \"run-0001\""), std::string::npos);
  // The list holds run-0001 and no run-0002, which shows that the replay created nothing.
  auto list = s.kovra.run({"workflow", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("run-0001"), std::string::npos);
  EXPECT_EQ(list.out.find("run-0002"), std::string::npos);

  auto got = s.kovra.run({"workflow", "get", "run-0001"});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  // The run keeps the cluster binding that was given at submit.
  EXPECT_NE(got.out.find("\"ray-gpu\": \"rc-gpu-a100\""), std::string::npos);

  // By default only the latest attempt is shown, so train appears as attempt 2 and never as
  // attempt 1. A fanned-out node's header carries its index, its item and its nodeKey. A node with
  // no output (tensorboard) is reported on standard error with the cli.logs.empty message.
  auto logs = s.kovra.run({"workflow", "logs", "run-0001"});
  ASSERT_EQ(logs.exitCode, 0) << logs.err;
  EXPECT_NE(logs.out.find("[train / attempt=2]\n"), std::string::npos) << logs.out;
  EXPECT_EQ(logs.out.find("[train / attempt=1]"), std::string::npos);
  EXPECT_NE(logs.out.find("[evaluate(0:shard-a) / attempt=1 / nodeKey=evaluate-0]\n"),
            std::string::npos);
  EXPECT_NE(logs.err.find("[tensorboard / attempt=1] " + catalogueText("en", "cli.logs.empty")),
            std::string::npos)
      << logs.err;

  // --attempt all brings attempt 1 of train back, and standard error says that attempt's output
  // was cut short (cli.logs.truncated).
  auto all = s.kovra.run({"workflow", "logs", "run-0001", "--attempt", "all", "--node", "train"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_NE(all.out.find("[train / attempt=1]\n"), std::string::npos) << all.out;
  EXPECT_NE(all.err.find("[train / attempt=1] " + catalogueText("en", "cli.logs.truncated")),
            std::string::npos)
      << all.err;

  // Followed lines carry the prefix "[node / attempt=N] " followed by text on the same line,
  // unlike the "...]\n" headers of the plain query. Nothing may go to standard error.
  auto follow = s.kovra.run({"workflow", "logs", "run-0001", "-f"});
  ASSERT_EQ(follow.exitCode, 0) << follow.err;
  EXPECT_EQ(follow.err, "");
  ASSERT_FALSE(follow.out.empty());
  // The loop walks the output one line at a time. A last line without its '\n' fails the
  // ASSERT_NE.
  for (std::size_t at = 0; at < follow.out.size();) {
    std::size_t end = follow.out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = follow.out.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(line, std::regex("\\[[^\\]]+ / attempt=[0-9]+\\] .*"))) << line;
    at = end + 1;
  }
  EXPECT_NE(follow.out.find("[train / attempt=1] "), std::string::npos);
  EXPECT_NE(follow.out.find("[train / attempt=2] "), std::string::npos);

  auto stopped = s.kovra.run({"workflow", "stop", "run-0001"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  auto deleted = s.kovra.run({"workflow", "delete", "run-0001", "--yes"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;

  // After delete, get fails with the generic API message plus " (HTTP 404)". logs maps the same
  // absence to its own cli.logs.runNotFound message.
  auto gone = s.kovra.run({"workflow", "get", "run-0001"});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_EQ(gone.err, catalogueText("en", "cli.apiError") + " (HTTP 404)\n");
  auto goneLogs = s.kovra.run({"workflow", "logs", "run-0001"});
  EXPECT_EQ(goneLogs.exitCode, 1);
  EXPECT_EQ(goneLogs.err, catalogueText("en", "cli.logs.runNotFound") + "\n");
}

// Each case starts a fresh mock with a single fault and submits run-0001 before the command under
// test. Only the tail of standard error is compared, so lines printed before the error do not
// matter. Two different faults (stream:429 and stream:error=CapacityExceeded) end in the same
// message.
TEST(Session, GatewayFaultsReachTheUserAsTheirMessages) {
  struct Case {
    std::string fault;
    std::vector<std::string> args;
    std::string key;
  } cases[] = {
      {"logs:lost", {"workflow", "logs", "run-0001"}, "cli.logs.incomplete"},
      {"logs:cursor", {"workflow", "logs", "run-0001", "--attempt", "all"}, "cli.response"},
      {"stream:drop", {"workflow", "logs", "run-0001", "-f"}, "cli.logs.streamInterrupted"},
      {"stream:401", {"workflow", "logs", "run-0001", "-f"}, "cli.logs.streamDenied"},
      {"stream:429", {"workflow", "logs", "run-0001", "-f"}, "cli.logs.streamLimited"},
      {"stream:501", {"workflow", "logs", "run-0001", "-f"}, "cli.logs.streamUnsupported"},
      {"stream:error=CapacityExceeded",
       {"workflow", "logs", "run-0001", "-f"},
       "cli.logs.streamLimited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Session s({"--fault", c.fault});
    ASSERT_EQ(s.submit().exitCode, 0);
    auto r = s.kovra.run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    // This check guards the substr below: for a shorter stderr, size - len - 1 would wrap around
    // and substr would throw. With a 20-character message, stderr needs at least 21 bytes, and its
    // last 21 must be the message plus '\n'.
    ASSERT_GE(r.err.size(), catalogueText("en", c.key).size() + 1);
    EXPECT_EQ(r.err.substr(r.err.size() - catalogueText("en", c.key).size() - 1),
              catalogueText("en", c.key) + "\n")
        << r.err;
  }
}

#endif  // KOVRA_MOCKGW_BINARY

}  // namespace
}  // namespace kovra::e2e
