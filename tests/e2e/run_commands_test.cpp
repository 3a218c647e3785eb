// The run commands against a recording gateway: the exact requests, the request key on standard
// error, and the platform's data as printed.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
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

constexpr const char* kRuns = "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs";
// kCreated is the data the gateway wraps in its envelope; kCreatedPrinted is how the client prints
// it, with two-space indentation and a final line feed.
const std::string kCreated = R"({"runId":"run-1","status":"Pending"})";
const std::string kCreatedPrinted = "{\n  \"runId\": \"run-1\",\n  \"status\": \"Pending\"\n}\n";

// `text` as a JSON string literal, for the texts of the example files: printable ASCII and line
// feeds only, which the test checks first.
std::string jsonQuoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
        break;
    }
  }
  return out + "\"";
}

bool printableOrLineFeed(std::string_view text) {
  // Read as unsigned char, so UTF-8 bytes (0x80 and above) fail the > 0x7e test. Tab and carriage
  // return also fail, since jsonQuoted passes them through unescaped.
  for (unsigned char c : text) {
    if (c != '\n' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// A client that has logged in: the gateway's endpoint, workspace ws-1 and instance inst-1 are
// in the configuration file.
class RunCommands : public testing::Test {
 protected:
  // Every test in this fixture sends to gw_, whose URL the configuration names as the endpoint.
  void SetUp() override { e2e::writeLoggedInConfig(kovra_, gw_.url()); }

  Gateway gw_;
  Kovra kovra_;
};

TEST_F(RunCommands, SubmitsEveryExampleWithTheExactBody) {
  struct Case {
    Args flags;
    std::string clusters;    // the rayClusters member as sent
    std::string requestKey;  // "" when a fresh one is expected
    std::string workingDir;  // "" when the member must be absent
  };
  // Keyed by the example's file name; every example must have a row.
  const std::map<std::string, Case> cases = {
      {"anchors.yaml",
       {{"--ray-cluster", "trainer=rc-train", "--ray-cluster", "etl=rc-etl", "--request-key",
         "key-anchors_1"},
        R"({"etl":"rc-etl","trainer":"rc-train"})",
        "key-anchors_1",
        ""}},
      {"dag.yaml", {{"--ray-cluster", "rc-gpu"}, R"({"ray-gpu":"rc-gpu"})", "", ""}},
      {"ray_plugin.yaml",
       {{"--ray-cluster", "ray-main=rc-main", "--working-dir", "  ixu://my-bucket/code/tune.zip\n"},
        R"({"ray-main":"rc-main"})",
        "",
        "ixu://my-bucket/code/tune.zip"}},
      {"retries.yaml",
       {{"--ray-cluster", "rc-batch", "--working-dir", " \t "},
        R"({"ray-batch":"rc-batch"})",
        "",
        ""}},
      {"steps.yaml",
       {{"--ray-cluster", "gpu=rc-shared", "--ray-cluster", "cpu=rc-shared", "--working-dir",
         "ART-abc_123", "--request-key", "k2"},
        R"({"cpu":"rc-shared","gpu":"rc-shared"})",
        "k2",
        "ART-abc_123"}},
  };
  // The directory is listed, not a fixed set of names, so an example added without a row in cases
  // fails the lookup below. The std::set makes the order sorted and repeatable.
  const std::string examples = std::string(KOVRA_SOURCE_DIR) + "/examples";
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(examples)) {
    if (entry.path().extension() == ".yaml") files.insert(entry.path().filename().string());
  }
  ASSERT_FALSE(files.empty());

  for (const auto& file : files) {
    SCOPED_TRACE(file);
    auto it = cases.find(file);
    ASSERT_NE(it, cases.end()) << "no submission case for this example";
    const Case& c = it->second;
    std::string path = examples + "/" + file;
    std::string text = e2e::readFile(path);
    ASSERT_TRUE(printableOrLineFeed(text));
    // Counting the requests made so far lets each example check that exactly one new request was
    // sent.
    std::size_t before = gw_.requests().size();
    gw_.on("POST", kRuns, Reply::json(200, e2e::envelope(kCreated)));

    Args args = {"workflow", "submit", "-f", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto result = kovra_.run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, kCreatedPrinted);

    std::string key = c.requestKey;
    // With no --request-key the client makes a key of 32 lowercase hex digits; it is captured here
    // to rebuild the expected body.
    if (key.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(result.err, m, std::regex("requestKey=([0-9a-f]{32})\n")))
          << result.err;
      key = m[1];
    } else {
      // A given key is echoed on standard error as the only line.
      EXPECT_EQ(result.err, "requestKey=" + key + "\n");
    }

    auto seen = gw_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const RecordedRequest& r = seen.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kRuns);
    EXPECT_EQ(r.query, "");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + e2e::kShapedToken);
    // Members are expected in name order: rayClusters, requestKey, workflowYaml, workingDir. The
    // cluster map is sorted too; anchors.yaml is given trainer before etl but sends etl first.
    std::string body = R"({"rayClusters":)" + c.clusters + R"(,"requestKey":")" + key +
                       R"(","workflowYaml":)" + jsonQuoted(text);
    if (!c.workingDir.empty()) body += R"(,"workingDir":")" + c.workingDir + "\"";
    body += "}";
    EXPECT_EQ(r.body, body);
    // Content-Length must match the byte count of the exact body above.
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  }
}

// --parameter: the text sent is the file's with only those values changed; a name the file
// does not declare, or one given twice, sends nothing.
TEST_F(RunCommands, ParametersChangeOnlyTheirValuesInTheTextSent) {
  const std::string path = std::string(KOVRA_SOURCE_DIR) + "/examples/dag.yaml";
  std::string text = e2e::readFile(path);
  // "value: wikitext-103" is 19 characters. The new value, with its quotes, # and line feed, is
  // expected as a YAML double-quoted scalar with \" and \n escapes. Inside quotes, # does not
  // start a comment.
  text.replace(text.find("value: wikitext-103"), 19, "value: \"a \\\"b\\\" #c\\nd\"");
  // "value: \"3\"" is 10 characters. The file's quoted form is kept, and only the digit changes to
  // 7.
  text.replace(text.find("value: \"3\""), 10, "value: \"7\"");
  gw_.on("POST", kRuns, Reply::json(200, e2e::envelope(kCreated)));
  auto result = kovra_.run({"workflow", "submit", "-f", path, "--ray-cluster", "rc-1",
                            "--request-key", "p-1", "-p", "dataset=a \"b\" #c\nd",
                            "--parameter", "epochs=7"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  auto seen = gw_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // Only the workflowYaml member is searched for, because the body also holds the clusters and the
  // key.
  EXPECT_NE(seen[0].body.find(R"("workflowYaml":)" + jsonQuoted(text)), std::string::npos)
      << seen[0].body;

  // An undeclared name, a name given twice, an empty name, and a value with no '=': each must exit
  // 1 with one line on standard error and nothing on standard output.
  for (const Args& wrong : {Args{"-p", "lr=1"}, Args{"-p", "epochs=1", "-p", "epochs=2"},
                            Args{"-p", "=1"}, Args{"-p", "epochs"}}) {
    Args args = {"workflow", "submit", "-f", path, "--ray-cluster", "rc-1"};
    args.insert(args.end(), wrong.begin(), wrong.end());
    auto refused = kovra_.run(args);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  }
  // Still the single request from the accepted submission: no refused case reached the gateway.
  EXPECT_EQ(gw_.requests().size(), 1u);
  auto undeclared = kovra_.run({"workflow", "submit", "-f", path, "--ray-cluster", "rc-1", "-p",
                                "lr=1", "--lang", "zh"});
  // The message takes its localized lead from the catalogue, then names the unknown parameter and
  // the declared ones: "dataset" and then "epochs".
  EXPECT_EQ(undeclared.err, e2e::catalogueText("zh", "cli.parameterUndeclared") +
                                ": \"lr\"; \"dataset\", \"epochs\"\n");
}

// The key is on standard error while the request is still unanswered, and stays the last thing
// a user sees before a transport failure tells them to reuse it.
TEST_F(RunCommands, TheRequestKeyIsPrintedBeforeTheRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The handler holds the answer until release is set, or for at most 10 s. This keeps the request
  // pending while the test reads standard error.
  gw_.on("POST", kRuns, [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    return Reply::json(200, e2e::envelope(kCreated));
  });
  std::string path = std::string(KOVRA_SOURCE_DIR) + "/examples/dag.yaml";
  auto process = kovra_.start(
      {"workflow", "submit", "-f", path, "--ray-cluster", "rc-1", "--request-key", "held-1"});
  // Once the gateway holds the request, finding the key on standard error proves it was written
  // before any answer came.
  ASSERT_TRUE(gw_.waitForRequests(1, milliseconds(10000)));
  EXPECT_TRUE(process->waitForStderr("requestKey=held-1\n", milliseconds(10000)));
  {
    // Setting release under the lock, with the predicate in wait_for, means the handler cannot
    // miss the wakeup even if it starts waiting after notify_all.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto result = kovra_.finish(*process);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "requestKey=held-1\n");
  EXPECT_EQ(result.out, kCreatedPrinted);

  // Nothing listens on port 1 of the loopback address.
  auto refused = kovra_.run({"workflow", "submit", "-f", path, "--ray-cluster", "rc-1",
                             "--request-key", "held-1", "--endpoint", "http://127.0.0.1:1"});
  // With the connection refused, the key is still printed first, followed by the one line that
  // tells the user to reuse it.
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "requestKey=held-1\n"
            "Cannot connect to the platform or request timed out; reuse the displayed requestKey "
            "when retrying a submission\n");
}

// Each case fails on an input checked before the key would be printed, so standard error holds
// only the failure message.
TEST_F(RunCommands, NoKeyIsPrintedWhenAnEarlierInputFails) {
  std::string dag = std::string(KOVRA_SOURCE_DIR) + "/examples/dag.yaml";
  std::string empty = kovra_.file("empty.yaml");
  e2e::writeFile(empty, "");
  struct Case {
    const char* name;
    Args args;
    std::string wantErr;
  };
  const Case cases[] = {
      {"missing file",
       {"workflow", "submit", "-f", kovra_.file("missing.yaml"), "--ray-cluster", "rc-1"},
       "Cannot read the Workflow file"},
      {"file without a document",
       {"workflow", "submit", "-f", empty, "--ray-cluster", "rc-1"},
       "Workflow YAML validation failed: EOF"},
      {"binding for another alias",
       {"workflow", "submit", "-f", dag, "--ray-cluster", "other=rc-1"},
       "Provide one --ray-cluster alias=cluster-id per YAML Ray alias; a plain cluster-id is "
       "allowed for a single alias"},
      {"working directory of another scheme",
       {"workflow", "submit", "-f", dag, "--ray-cluster", "rc-1", "--working-dir",
        "https://example.com/code.zip"},
       "For new runs, working-dir must be an IXU .zip URI or a workspace resource ID (ART-...) "
       "resolving to an IXU ZIP archive, at most 1024 characters; URIs must not contain "
       "credentials, query parameters or fragments"},
      {"invalid request key on submit",
       {"workflow", "submit", "-f", dag, "--ray-cluster", "rc-1", "--request-key", "key 1"},
       "request-key requires 1-128 letters, digits, underscores or hyphens; reuse it on retries"},
      {"invalid request key on resubmit",
       {"workflow", "resubmit", "r-1", "--request-key", "_key"},
       "request-key requires 1-128 letters, digits, underscores or hyphens; reuse it on retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = kovra_.run(c.args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.wantErr + "\n");
  }
  // None of the failed inputs sent a request.
  EXPECT_EQ(gw_.requests().size(), 0u);
}

TEST_F(RunCommands, ResubmitSendsTheKeyAndTheSourceRun) {
  gw_.on("POST", kRuns, Reply::json(200, e2e::envelope(kCreated)));
  auto given = kovra_.run({"workflow", "resubmit", "r-7", "--request-key", "rk-1"});
  EXPECT_EQ(given.exitCode, 0) << given.err;
  EXPECT_EQ(given.out, kCreatedPrinted);
  EXPECT_EQ(given.err, "requestKey=rk-1\n");

  // With no key given, resubmit makes a 32-hex-digit key; the capture is compared with the body
  // sent below.
  auto fresh = kovra_.run({"workflow", "resubmit", "r-7"});
  EXPECT_EQ(fresh.exitCode, 0) << fresh.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(fresh.err, m, std::regex("requestKey=([0-9a-f]{32})\n")))
      << fresh.err;

  // A key that looks like a token is masked where it is printed and sent as given.
  std::string tokenLike = std::string(KOVRA_TOKEN_PREFIX) + "KeyLike1";
  auto masked = kovra_.run({"workflow", "resubmit", "r-7", "--request-key", tokenLike});
  EXPECT_EQ(masked.exitCode, 0) << masked.err;
  EXPECT_EQ(masked.err, "requestKey=[REDACTED]\n");

  auto seen = gw_.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, kRuns);
  }
  // The body holds only the key and the source run, with the members in name order.
  EXPECT_EQ(seen[0].body, R"({"requestKey":"rk-1","sourceRunId":"r-7"})");
  EXPECT_EQ(seen[1].body, R"({"requestKey":")" + m[1].str() + R"(","sourceRunId":"r-7"})");
  // The token-shaped key goes out unchanged; only its printed form was masked.
  EXPECT_EQ(seen[2].body, R"({"requestKey":")" + tokenLike + R"(","sourceRunId":"r-7"})");
}

TEST_F(RunCommands, GetStopDeleteAndListUseTheirRoutes) {
  struct Case {
    Args args;
    const char* method;
    std::string path;
    const char* query;
    const char* body;
  };
  const std::string run = std::string(kRuns) + "/r-1";
  const Case cases[] = {
      {{"workflow", "get", "r-1"}, "GET", run, "", ""},
      {{"workflow", "stop", "r-1"}, "POST", run + "/stop", "", "{}"},
      {{"workflow", "delete", "--yes", "r-1"}, "DELETE", run, "", ""},
      {{"workflow", "list"}, "GET", kRuns, "maxResults=20", ""},
      {{"workflow", "list", "--next-token", "abc", "--max-results", "100"},
       "GET",
       kRuns,
       "maxResults=100&nextToken=abc",
       ""},
      {{"workflow", "list", "--max-results", "0x64"}, "GET", kRuns, "maxResults=100", ""},
      // The workspace of a flag, the instance of the file.
      {{"workflow", "get", "r-1", "--workspace", "ws-2"},
       "GET",
       "/api/v1/workspaces/ws-2/argoInstances/inst-1/runs/r-1",
       "",
       ""},
  };
  bool shaped = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Both kinds of token, so that the output sweep looks for each.
    shaped = !shaped;
    kovra_.setEnv("ARGO_TOKEN", shaped ? e2e::kShapedToken : e2e::kOpaqueToken);
    // Each case uses its own gateway, so its request log holds one request. The --endpoint flag
    // points the command at this gateway instead of the configured gw_.
    Gateway gw;
    gw.on(c.method, c.path, Reply::json(200, e2e::envelope(R"({"ok":true})")));
    auto result = kovra_.run([&] {
      Args args = c.args;
      args.insert(args.end(), {"--endpoint", gw.url()});
      return args;
    }());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // Only the data inside the envelope is printed.
    EXPECT_EQ(result.out, "{\n  \"ok\": true\n}\n");
    EXPECT_EQ(result.err, "");
    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].query, c.query);
    EXPECT_EQ(seen[0].body, c.body);
    // Content-Type is expected on every route, even GET and DELETE with an empty body. Only stop
    // sends a body, "{}".
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kovra_.env("ARGO_TOKEN"));
  }
}

// Expected output: members sorted at every depth, and numbers printed as written (1.50, -0, and an
// integer too large for 64 bits). <, >, & and U+2028 are escaped, and a token inside a longer
// string is masked in place.
TEST_F(RunCommands, PrintsThePlatformDataSortedEscapedAndMasked) {
  gw_.on("GET", std::string(kRuns) + "/r-1",
         Reply::json(200, e2e::envelope(R"({"s":"<tag> & more","b":1,"a":{"d":[],"c":{}},"n":1.50,)"
                                        R"("big":123456789012345678901234567890,"neg":-0,)"
                                        R"("tok":"id )" +
                                        std::string(KOVRA_TOKEN_PREFIX) +
                                        R"(FromPlatform_1.","u":"\u2028","a2":[true,null,"x"]})")));
  auto result = kovra_.run({"workflow", "get", "r-1"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "{\n"
            "  \"a\": {\n"
            "    \"c\": {},\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"a2\": [\n"
            "    true,\n"
            "    null,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"b\": 1,\n"
            "  \"big\": 123456789012345678901234567890,\n"
            "  \"n\": 1.50,\n"
            "  \"neg\": -0,\n"
            "  \"s\": \"\\u003ctag\\u003e \\u0026 more\",\n"
            "  \"tok\": \"id [REDACTED].\",\n"
            "  \"u\": \"\\u2028\"\n"
            "}\n");
}

TEST_F(RunCommands, ARefusalIsReportedWithItsStatusAndNothingOnStdout) {
  // A refusal with an HTTP status is reported with "(HTTP 404)" appended. The stop answer is a 200
  // with success false and no envelope, so it gets the message alone, and the platform's own
  // message text is never printed.
  gw_.on("GET", std::string(kRuns) + "/r-1", Reply::json(404, R"({"code":"RunNotFound"})"));
  gw_.on("POST", std::string(kRuns) + "/r-1/stop",
         Reply::json(200, R"({"success":false,"code":"Conflict","message":"secret detail"})"));
  struct Case {
    Args args;
    std::string err;
  };
  const std::string apiError =
      "Platform request failed; check your token, permissions and server status";
  const Case cases[] = {
      {{"workflow", "get", "r-1"}, apiError + " (HTTP 404)"},
      {{"workflow", "stop", "r-1"}, apiError},
      {{"workflow", "get", "r-1", "--lang", "zh"},
       "平台请求失败，请检查 Token、权限及服务端状态 (HTTP 404)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = kovra_.run(c.args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err + "\n");
  }
}

// An answer nested thousands of objects deep prints a text a thousand times its size, almost all
// indentation: it is written as it is made, so a limit on the client's address space far below
// that text does not stop it.
TEST(RunCommandsUnderALimit, ADeepAnswerIsPrinted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime reserves far more address space than any limit here";
#else
  Gateway gw;
  Kovra kovra;
  // For 36,001 bytes of input, each level i opens with "{\n", 2(i+1) spaces and "\"a\": ", and
  // closes with a line feed, 2i spaces and "}". The total is 72,054,002 bytes, which the assertion
  // keeps above 68 MiB and thus above the 64 MiB limit.
  constexpr int kDepth = 6000;
  std::string data, want;
  for (int i = 0; i < kDepth; ++i) {
    data += R"({"a":)";
    want += "{\n" + std::string(2 * (i + 1), ' ') + "\"a\": ";
  }
  data += "1" + std::string(kDepth, '}');
  want += "1";
  for (int i = kDepth - 1; i >= 0; --i) want += "\n" + std::string(2 * i, ' ') + "}";
  want += "\n";
  ASSERT_GT(want.size(), std::size_t{68} << 20);
  gw.on("GET", "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/deep",
        Reply::json(200, e2e::envelope(data)));

  test::ProcessOptions options;
  options.env = kovra.environment();
  // sh applies ulimit -v 65536 (KiB, 64 MiB) and then execs "$0" "$@". KOVRA_BINARY becomes $0 and
  // the rest become its arguments, so the limit binds the client itself. The workspace, instance
  // and endpoint are given as flags, since no configuration is written here.
  options.args = {"-c",          "ulimit -v 65536 && exec \"$0\" \"$@\"",
                  KOVRA_BINARY,  "workflow",
                  "get",         "deep",
                  "--workspace", "ws-1",
                  "--instance",  "inst-1",
                  "--endpoint",  gw.url()};
  auto result = test::runProcess("/bin/sh", options);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out.size(), want.size());
  // A plain == is used so that a failure does not print two strings of about 72 MB.
  EXPECT_TRUE(result.out == want);
#endif
}

// Short of memory, the command fails like any other: one line on standard error and exit status
// 1, never an abort by an exception that nothing caught.
TEST(RunCommandsUnderALimit, RunningOutOfMemoryIsAnOrdinaryFailure) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime reserves far more address space than any limit here";
#else
  Gateway gw;
  Kovra kovra;
  // The answer holds one string of 4 MiB less 64 bytes, far more than the client can hold under
  // these limits once it has started.
  gw.on("GET", "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/big",
        Reply::json(200, e2e::envelope("[\"" + std::string((4 << 20) - 64, 'x') + "\"]")));
  // Enough to start and to send the request, too little for the answer.
  for (const char* limitKiB : {"32768", "40960"}) {
    SCOPED_TRACE(limitKiB);
    test::ProcessOptions options;
    options.env = kovra.environment();
    options.args = {"-c",          std::string("ulimit -v ") + limitKiB + " && exec \"$0\" \"$@\"",
                    KOVRA_BINARY,  "workflow",
                    "get",         "big",
                    "--workspace", "ws-1",
                    "--instance",  "inst-1",
                    "--endpoint",  gw.url()};
    auto result = test::runProcess("/bin/sh", options);
    // The process must end with an exit status, not a signal such as the abort that follows an
    // uncaught exception.
    EXPECT_TRUE(result.exited) << "ended by signal " << result.termSignal;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
#endif
}

// Wherever memory runs out, also while a message catalogue is read for the first time or
// before the runtime could set memory aside for exceptions, the command ends with one line and
// exit status 1. Each allocation of these commands is made to fail in turn, with every one
// after it, as when memory is gone.
TEST(RunCommandsUnderALimit, EveryAllocationFailureIsOneLineAndExitStatusOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer runtime has its own allocator";
#else
  Kovra kovra;
  // With no token, every case ends in a one-line refusal and exit status 1, the baseline each
  // failing run is compared against.
  kovra.unsetEnv("ARGO_TOKEN");  // the get below is refused before the network is loaded
  const std::string countFile = kovra.file("allocations");
  // The accepted out-of-memory lines: English, Chinese, and a short fallback that needs no
  // catalogue.
  const std::string outOfMemory[] = {"Not enough memory to finish the command\n",
                                     "内存不足，命令未能完成\n",
                                     "kovra: out of memory\n"};
  struct Case {
    Args args;
    const char* lang;
  } cases[] = {
      {{"frob"}, "en"},
      {{"frob"}, "zh"},
      {{"workflow", "get", "r1", "--endpoint", "http://127.0.0.1:9", "--workspace", "ws-1",
        "--instance", "inst-1"},
       "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + c.lang);
    test::ProcessOptions options;
    options.env = kovra.environment();
    options.env.push_back("ARGO_LANG=" + std::string(c.lang));
    // The counting run and the failing runs both preload the same allocator, so allocation number
    // N refers to the same call in each.
    options.env.push_back(std::string("LD_PRELOAD=") + KOVRA_FAILING_MALLOC);
    options.args = c.args;
    // The command as it runs with memory to spare, and how many allocations it makes.
    auto counting = options;
    // The preloaded allocator writes its count to this file, which is read back below.
    counting.env.push_back("KOVRA_ALLOC_COUNT_FILE=" + countFile);
    const auto normal = test::runProcess(KOVRA_BINARY, counting);
    ASSERT_EQ(normal.exitCode, 1);
    ASSERT_EQ(std::count(normal.err.begin(), normal.err.end(), '\n'), 1) << normal.err;
    unsigned long allocations = 0;
    ASSERT_TRUE(std::ifstream(countFile) >> allocations);
    // More than 10 allocations shows that the count file was really written and that the loop
    // below has work to do.
    ASSERT_GT(allocations, 10u);
    // KOVRA_FAIL_ALLOC_FROM=n makes allocation n and every later one fail. Trying every n from 1
    // to the counted total covers a failure at each point of the run.
    for (unsigned long from = 1; from <= allocations; ++from) {
      auto failing = options;
      failing.env.push_back("KOVRA_FAIL_ALLOC_FROM=" + std::to_string(from));
      const auto r = test::runProcess(KOVRA_BINARY, failing);
      SCOPED_TRACE("allocation " + std::to_string(from) + " of " + std::to_string(allocations));
      ASSERT_TRUE(r.exited) << "ended by signal " << r.termSignal << ": " << r.err;
      ASSERT_EQ(r.exitCode, 1) << r.err;
      EXPECT_EQ(r.out, "");
      // Either the run finished with its usual error, or it printed one of the out-of-memory
      // lines; any other text fails the case.
      const bool known = r.err == normal.err || std::find(std::begin(outOfMemory),
                                                          std::end(outOfMemory),
                                                          r.err) != std::end(outOfMemory);
      ASSERT_TRUE(known) << r.err;
    }
  }
#endif
}

}  // namespace
}  // namespace kovra
