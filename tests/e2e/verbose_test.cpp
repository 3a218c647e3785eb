// Diagnosis: each failure, from the mock gateway or a loopback server, with and without
// --verbose. Without it the output is exactly the designed one; with it standard error also holds
// a line per exchange and a line of cause before the same error line, and standard output is
// the same.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/raw_server.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using Args = std::vector<std::string>;

// The runs collection for workspace ws-1 and instance inst-1, the pair the mock is started with.
// The exchange lines below are built from it.
constexpr const char* kRuns = "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs";

// The English catalogue text for the key. Designed error lines are compared against it.
std::string text(std::string_view key) { return e2e::catalogueText("en", key); }

// The times and sizes of exchange lines vary from run to run; everything else is exact.
std::string steady(const std::string& err) {
  // Compiled once. It turns ", 512 B, 37 ms\n" into ", N B, N ms\n", and it matches only when a
  // newline follows, which lines() supplies for each expected string.
  static const std::regex sizes(", [0-9]+ B, [0-9]+ ms\n");
  return std::regex_replace(err, sizes, ", N B, N ms\n");
}

// Every line, the last one included, ends in '\n'. An empty vector gives "".
std::string lines(const std::vector<std::string>& each) {
  std::string out;
  for (const std::string& line : each) out += line + "\n";
  return out;
}

// A single failure scenario. Plain stderr must be before + error, and verbose stderr must be
// before + exchanges + cause + error.
struct Case {
  std::string name;
  Args args;
  std::vector<std::string> before;     // printed in both modes before the exchange (request key)
  std::vector<std::string> exchanges;  // the exchange lines, their size and time as "N"
  std::string cause;                   // the line of cause; "" when the cause is checked apart
  std::string error;                   // the designed error line
  std::string token;                   // ARGO_TOKEN when not the harness's own
};

// Runs `c` without and with --verbose (after everything else) and checks that only standard error
// differs, by the lines --verbose adds.
void expectDiagnosis(Kovra& kovra, const Case& c,
                     const std::function<void(std::string_view)>& checkCause = nullptr) {
  SCOPED_TRACE(c.name);
  // The token is swapped for both runs and then set back to kShapedToken, so later cases that
  // share the same Kovra send the usual token again.
  if (!c.token.empty()) kovra.setEnv("ARGO_TOKEN", c.token);
  auto plain = kovra.run(c.args);
  Args withFlag = c.args;
  withFlag.push_back("--verbose");
  auto verbose = kovra.run(withFlag);
  if (!c.token.empty()) kovra.setEnv("ARGO_TOKEN", e2e::kShapedToken);

  // Without --verbose, standard error holds only the lines printed before the exchange and then
  // the error line.
  std::vector<std::string> designed = c.before;
  designed.push_back(c.error);
  EXPECT_EQ(plain.exitCode, 1);
  EXPECT_EQ(plain.err, lines(designed));
  EXPECT_EQ(verbose.exitCode, 1);
  EXPECT_EQ(verbose.out, plain.out);

  std::vector<std::string> told = c.before;
  told.insert(told.end(), c.exchanges.begin(), c.exchanges.end());
  // Without a checker, the whole of verbose stderr, its sizes and times made steady, must match
  // exactly.
  if (!checkCause) {
    told.push_back(c.cause);
    told.push_back(c.error);
    EXPECT_EQ(steady(verbose.err), lines(told));
    return;
  }
  // The cause carries the library's words, which vary: its line is checked by `checkCause`.
  const std::string err = steady(verbose.err);
  const std::string head = lines(told);
  // ASSERT_* here returns from this helper, not from the test, so the caller's remaining steps
  // still run.
  ASSERT_EQ(err.substr(0, head.size()), head) << err;
  std::string_view rest = std::string_view(err).substr(head.size());
  auto end = rest.find('\n');
  // The cause must be a whole line, and the designed error line must be all that follows it.
  ASSERT_NE(end, std::string_view::npos);
  checkCause(rest.substr(0, end));
  EXPECT_EQ(rest.substr(end + 1), c.error + "\n");
}

// version --verbose names the libraries it loads and the configuration file; its standard
// output stays the same.
TEST(Diagnosis, VersionNamesTheLibrariesAndTheConfigurationFile) {
  Kovra kovra;
  auto plain = kovra.run({"version"});
  auto verbose = kovra.run({"version", "--verbose"});
  ASSERT_EQ(plain.exitCode, 0);
  ASSERT_EQ(verbose.exitCode, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(verbose.out, plain.out);
  // The configuration path is embedded with each regex special character escaped by a backslash,
  // so a path containing '.' or '+' matches only literally.
  const std::regex told(
      "libcurl [0-9]+\\.[0-9]+\\.[0-9]+[^\n]*, TLS library [^\n]+\n"
      "YAML reader: [^\n]+\n"
      "configuration file: " +
      std::regex_replace(kovra.configPath(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") + "\n");
  EXPECT_TRUE(std::regex_match(verbose.err, told)) << verbose.err;
}

// submit --verbose names every problem of a file it refuses, as workflow lint does, before the
// designed error line; nothing is sent.
TEST(Diagnosis, SubmitNamesTheProblemsOfTheFileAsLintDoes) {
  Kovra kovra;
  e2e::writeLoggedInConfig(kovra, "http://127.0.0.1:9");
  const std::string kind = test::workflowFixture("kind_lowercase.yaml"),
                    aliases = test::workflowFixture("ray_aliases.yaml");
  // file "-" means standard input, which is read from stdinPath. lines holds what only --verbose
  // adds, and extra holds further arguments such as a --ray-cluster binding the file has no alias
  // for.
  struct {
    std::string name, file, stdinPath, lines;
    Args extra;
  } cases[] = {
      {"a file", kind, "",
       kind + ":2:7: error: kind: expected \"Workflow\", found \"workflow\" [kind]\n", {}},
      {"standard input", "-", test::workflowFixture("syntax_error.yaml"),
       "-:4:15: error: the YAML reader refused the text: invalid multiline plain key [syntax]\n",
       {}},
      {"a binding naming no alias", aliases, "",
       aliases + ":17:20: error: spec.templates[1].plugin.ray.cluster: expected a --ray-cluster "
                 "binding for the Ray cluster alias \"gpu-pool\", found none "
                 "[ray-binding-missing]\n" +
           aliases + ":25:20: error: spec.templates[3].plugin.ray.cluster: expected a "
                     "--ray-cluster binding for the Ray cluster alias \"cpu-pool\", found none "
                     "[ray-binding-missing]\n" +
           aliases + ": error: --ray-cluster \"nope=rc-1\": expected a Ray cluster alias of this "
                     "file, found \"nope\" [ray-binding-unknown]\n",
       {"--ray-cluster", "nope=rc-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"workflow", "submit", "-f", c.file, "--request-key", "key-1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // Standard input is set before each of the two runs so that both read the fixture.
    if (!c.stdinPath.empty()) kovra.setStdin(c.stdinPath);
    auto plain = kovra.run(args);
    args.push_back("--verbose");
    if (!c.stdinPath.empty()) kovra.setStdin(c.stdinPath);
    auto verbose = kovra.run(args);
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_EQ(verbose.exitCode, 1);
    EXPECT_EQ(verbose.out, plain.out);
    // Plain stderr is exactly one line, and verbose stderr is the lint lines followed by that same
    // line. A problem with no place in the file is printed as "path: error: ..." with no line and
    // column.
    ASSERT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 1) << plain.err;
    EXPECT_EQ(verbose.err, c.lines + plain.err);
  }
}

#ifdef KOVRA_MOCKGW_BINARY

TEST(Diagnosis, PlatformRefusalsNameTheirStatusCodeAndRemedy) {
  // Each fault targets one command: get answers 401, stop is throttled for 30 seconds (shown as
  // 429 with Retry-After), delete answers 503, list answers a garbled 400, resubmit is refused
  // inside a 2xx, and the log stream answers 404. The 403 for ws-2 and the 401 for the opaque
  // token come with no fault named.
  e2e::MockGateway gateway({"--workspace", "ws-1", "--instance", "inst-1", "--fault",
                            "get:401=TokenExpired", "--fault", "stop:throttle=30", "--fault",
                            "delete:503=CapacityExceeded", "--fault", "list:garbled", "--fault",
                            "resubmit:refuse=QuotaExceeded", "--fault", "stream:404"});
  ASSERT_FALSE(gateway.endpoint().empty());
  Kovra kovra;
  e2e::writeLoggedInConfig(kovra, gateway.endpoint());
  const std::string run = std::string(kRuns) + "/r1";
  const std::string apiError = text("cli.apiError");
  // The API error line carries " (HTTP n)", except for the refusal inside 200, which has no
  // status. A refused stream still ends in the interrupted message, and its cause line says it was
  // refused.
  const Case cases[] = {
      {"expired token",
       {"workflow", "get", "r1"},
       {},
       {"GET " + run + " -> 401 TokenExpired, N B, N ms"},
       "the platform answered HTTP 401 with the code TokenExpired; the token has expired: export "
       "a new ARGO_TOKEN and run kovra login",
       apiError + " (HTTP 401)"},
      {"rate limited",
       {"workflow", "stop", "r1"},
       {},
       {"POST " + run + "/stop -> 429 TooManyRequests, N B, N ms"},
       "the platform answered HTTP 429 with the code TooManyRequests; too many requests; retry "
       "after 30 seconds (Retry-After)",
       apiError + " (HTTP 429)"},
      {"at capacity",
       {"workflow", "delete", "r1", "--yes"},
       {},
       {"DELETE " + run + " -> 503 CapacityExceeded, N B, N ms"},
       "the platform answered HTTP 503 with the code CapacityExceeded; the platform is at "
       "capacity; select fewer nodes or retry later",
       apiError + " (HTTP 503)"},
      {"a code that is no identifier",
       {"workflow", "list"},
       {},
       {"GET " + std::string(kRuns) + "?maxResults=20 -> 400 a code that is not shown, N B, N ms"},
       "the platform answered HTTP 400 with a code that is not shown",
       apiError + " (HTTP 400)"},
      {"refused inside a 2xx answer",
       {"workflow", "resubmit", "r1", "--request-key", "key-1"},
       {"requestKey=key-1"},
       {"POST " + std::string(kRuns) + " -> 200 QuotaExceeded, N B, N ms"},
       "the platform answered HTTP 200 with the code QuotaExceeded",
       apiError},
      {"live stream of an unknown run",
       {"workflow", "logs", "r1", "-f"},
       {},
       {"GET " + run + "/logs?attempt=latest&follow=true -> 404 ResourceNotFound, N B, N ms"},
       "the platform answered HTTP 404 with the code ResourceNotFound; run not found; check the "
       "run ID, --workspace and --instance (the stream was refused, not interrupted)",
       text("cli.logs.streamInterrupted")},
      {"log query of an unknown run",
       {"workflow", "logs", "gone"},
       {},
       {"GET " + std::string(kRuns) +
        "/gone/logs?attempt=latest&tailLines=-1 -> 404 ResourceNotFound, N B, N ms"},
       "the platform answered HTTP 404 with the code ResourceNotFound; the run, workspace or "
       "instance does not exist; check the run ID, --workspace and --instance",
       text("cli.logs.runNotFound")},
      {"another workspace",
       {"login", "--endpoint", gateway.endpoint(), "--workspace", "ws-2"},
       {},
       {"GET /api/v1/workspaces/ws-2/argoCliSession -> 403 AccessDenied, N B, N ms"},
       "the platform answered HTTP 403 with the code AccessDenied; the token has no access to "
       "this workspace or instance; check --workspace and --instance, or ask for access",
       apiError + " (HTTP 403)"},
      {"a token of the wrong form",
       {"workflow", "logs", "r1"},
       {},
       {"GET " + run + "/logs?attempt=latest&tailLines=-1 -> 401 Unauthorized, N B, N ms"},
       "the platform answered HTTP 401 with the code Unauthorized; the token was not accepted; "
       "set ARGO_TOKEN to a user token from the platform console",
       apiError + " (HTTP 401)",
       e2e::kOpaqueToken},
  };
  // All cases share one client and one configuration. Only the last case changes the token, and
  // expectDiagnosis puts it back.
  for (const Case& c : cases) expectDiagnosis(kovra, c);
}

#endif  // KOVRA_MOCKGW_BINARY

// A client whose configuration names `endpoint`.
class TransportDiagnosis : public testing::Test {
 protected:
  // The client's configuration is rewritten as logged in to the given endpoint.
  void pointAt(const std::string& endpoint) { e2e::writeLoggedInConfig(kovra_, endpoint); }
  Kovra kovra_;
};

TEST_F(TransportDiagnosis, ARefusedConnectionNamesHostAndPort) {
  // The server is gone when the block ends, so its port has no listener by the time the client
  // connects.
  int port = 0;
  {
    test::RawServer gone([](test::RawConnection& c) { c.waitForClose(); });
    port = gone.port();
  }
  pointAt("http://127.0.0.1:" + std::to_string(port));
  expectDiagnosis(kovra_, {"connection refused",
                           {"workflow", "list"},
                           {},
                           {"GET " + std::string(kRuns) + "?maxResults=20 -> no answer, N B, N ms"},
                           "127.0.0.1:" + std::to_string(port) + ": connection refused",
                           text("cli.transport")});
}

TEST_F(TransportDiagnosis, ANameThatDoesNotResolveIsNamed) {
  // .invalid is a reserved top-level name that never resolves.
  pointAt("https://kovra-test.invalid:8443");
  expectDiagnosis(kovra_, {"name resolution",
                           {"workflow", "stop", "r1"},
                           {},
                           {"POST " + std::string(kRuns) + "/r1/stop -> no answer, N B, N ms"},
                           "kovra-test.invalid:8443: the host name cannot be resolved",
                           text("cli.transport")});
}

TEST_F(TransportDiagnosis, AResetBeforeTheAnswerIsNamed) {
  // The server reads the request and resets the connection without answering. The cause then
  // carries libcurl's words after a fixed prefix, so only that prefix is checked.
  test::RawServer server([](test::RawConnection& c) {
    c.readRequest();
    c.reset();
  });
  pointAt(server.url(""));
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  expectDiagnosis(kovra_,
                  {"reset",
                   {"workflow", "get", "r1"},
                   {},
                   {"GET " + std::string(kRuns) + "/r1 -> no answer, N B, N ms"},
                   "",
                   text("cli.transport")},
                  [&](std::string_view cause) {
                    EXPECT_TRUE(cause.starts_with(endpoint + ": the connection was reset or "
                                                             "closed before the answer was "
                                                             "complete"))
                        << cause;
                  });
}

TEST_F(TransportDiagnosis, AStreamThatStopsAfterItsHeadersIsNoRefusal) {
  // The headers promise 1000 bytes, but only a hello event follows before the reset. The exchange
  // line therefore shows "-> 200" rather than "no answer", and the error is the interrupted
  // stream.
  test::RawServer server([](test::RawConnection& c) {
    c.readRequest();
    c.send(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Argo-Log-Protocol: 1\r\n"
        "Content-Length: 1000\r\n\r\ndata: {\"type\":\"hello\",\"runId\":\"r1\"}\n\n");
    c.reset();
  });
  pointAt(server.url(""));
  const std::string endpoint = "127.0.0.1:" + std::to_string(server.port());
  expectDiagnosis(
      kovra_,
      {"reset mid-stream",
       {"workflow", "logs", "r1", "-f"},
       {},
       {"GET " + std::string(kRuns) + "/r1/logs?attempt=latest&follow=true -> 200, N B, N ms"},
       "",
       text("cli.logs.streamInterrupted")},
      [&](std::string_view cause) {
        EXPECT_TRUE(cause.starts_with(endpoint + ": the connection was reset")) << cause;
      });
}

// A certificate the system does not trust: the line names the check and libcurl's reason.
TEST_F(TransportDiagnosis, AFailedCertificateCheckGivesTheLibrarysReason) {
  e2e::TempDir dir;
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir.file("key.pem") + " -out " + dir.file("cert.pem") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make the test certificate";
  httplib::SSLServer server(dir.file("cert.pem").c_str(), dir.file("key.pem").c_str());
  // bind_to_any_port picks a free port, and listen_after_bind blocks, hence the thread.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread listener([&server] { server.listen_after_bind(); });
  pointAt("https://127.0.0.1:" + std::to_string(port));
  const std::string endpoint = "127.0.0.1:" + std::to_string(port);
  expectDiagnosis(kovra_,
                  {"TLS verification",
                   {"workflow", "get", "r1"},
                   {},
                   {"GET " + std::string(kRuns) + "/r1 -> no answer, N B, N ms"},
                   "",
                   text("cli.transport")},
                  [&](std::string_view cause) {
                    // The cause names the failed check and, in parentheses, libcurl's reason,
                    // which must mention the certificate.
                    EXPECT_TRUE(cause.starts_with(endpoint + ": TLS verification failed ("))
                        << cause;
                    EXPECT_NE(cause.find("certificate"), std::string_view::npos) << cause;
                  });
  // stop must come before join, since the listener thread returns only once the server stops. The
  // ASSERTs inside expectDiagnosis leave only that helper, so both lines are still reached.
  server.stop();
  listener.join();
}

}  // namespace
}  // namespace kovra
