// `kovra login` against a recording gateway: the session request, the saved scope and report,
// a file untouched by every failure, no redirect or proxy, bounded memory for huge inputs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/gateway.hpp"
#include "tests/support/raw_server.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using test::Gateway;
using test::Reply;
using Args = std::vector<std::string>;

// The workspace sits in the path, so this is the only path that answers a login with --workspace
// ws-1; any other request path gets no registered reply.
constexpr const char* kSessionPath = "/api/v1/workspaces/ws-1/argoCliSession";
// Ceiling, 64 MiB, on the child's peak resident size as reported in peakRssKiB; the huge-input
// tests compare against it.
constexpr long kMemoryBoundKiB = 64 * 1024;

// Values are pasted in without escaping, and expiresAt goes in raw, so the caller picks its JSON
// type: "4102444800000" gives a number, while "\"4102444800000\"" gives the string the wrong-type
// case needs.
std::string session(std::string_view workspace, std::string_view instance,
                    std::string_view operatorID, std::string_view expiresAt) {
  return R"({"workspaceId":")" + std::string(workspace) + R"(","instanceId":")" +
         std::string(instance) + R"(","operatorId":")" + std::string(operatorID) +
         R"(","expiresAt":)" + std::string(expiresAt) + "}";
}

// A session that passes every check for workspace ws-1: it expires in the year 2100.
const std::string kGoodSession = session("ws-1", "inst-9", "op-7", "4102444800000");

// The saved file is compared byte for byte. That means this two-space indentation and this key
// order (endpoint, workspace, instance, operator, expiry) must change whenever the program's
// writer changes. The endpoint is inserted exactly as passed.
std::string savedConfig(std::string_view endpoint) {
  return "{\n"
         "  \"endpoint\": \"" +
         std::string(endpoint) +
         "\",\n"
         "  \"workspaceId\": \"ws-1\",\n"
         "  \"instanceId\": \"inst-9\",\n"
         "  \"operatorId\": \"op-7\",\n"
         "  \"expiresAt\": 4102444800000\n"
         "}";
}

// The report on standard output lists its keys alphabetically and ends with a newline, unlike the
// saved file's order.
const std::string kLoginReport =
    "{\n"
    "  \"expiresAt\": 4102444800000,\n"
    "  \"instanceId\": \"inst-9\",\n"
    "  \"loginStatus\": \"authenticated\",\n"
    "  \"operatorId\": \"op-7\",\n"
    "  \"workspaceId\": \"ws-1\"\n"
    "}\n";

// Keeps the permission bits together with setuid, setgid and sticky; a path that cannot be stat'ed
// yields 0, so it fails any expected mode such as 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// header() returns a single value and would hide a repeated header; counting every
// case-insensitive match exposes duplicates. The length check comes first so a prefix never
// matches: "Accept" (6) is not counted against "Accept-Language" (15).
int countHeader(const test::RecordedRequest& request, std::string_view name) {
  int n = 0;
  for (const auto& [key, value] : request.headers) {
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) ++n;
  }
  return n;
}

// The old file differs in instance, lacks operator and expiry and has mode 0644; every one of
// those differences must be gone afterwards.
TEST(Login, SendsTheSessionRequestSavesTheScopeAndReports) {
  Gateway gw;
  gw.on("GET", kSessionPath, Reply::json(200, e2e::envelope(kGoodSession)));
  Kovra kovra;
  // An earlier login with another instance and a looser mode is replaced whole.
  e2e::writeFile(kovra.configPath(),
                 R"({"endpoint":"https://old.example","workspaceId":"ws-1","instanceId":"old"})",
                 0644);

  auto result = kovra.run({"login", "--workspace", "ws-1", "--endpoint", gw.url()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, kLoginReport);
  EXPECT_EQ(result.err, "");

  auto seen = gw.requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, kSessionPath);
  EXPECT_EQ(r.query, "");
  // The token comes from the harness environment, not from the command line.
  EXPECT_EQ(r.header("Authorization"), "Bearer " + e2e::kShapedToken);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Accept"), "application/json");
  EXPECT_EQ(r.header("Accept-Language"), "en-US");
  // Each header must appear exactly once, not merely carry the right first value.
  for (const char* name : {"Authorization", "Content-Type", "Accept", "Accept-Language"}) {
    EXPECT_EQ(countHeader(r, name), 1) << name;
  }
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.hasHeader("Transfer-Encoding"));
  // A bodiless GET may omit Content-Length or send 0; chunked framing is ruled out above.
  EXPECT_TRUE(r.header("Content-Length").empty() || r.header("Content-Length") == "0");

  EXPECT_EQ(e2e::readFile(kovra.configPath()), savedConfig(gw.url()));
  // 0600 although the replaced file was 0644, so the mode is set by the program and not carried
  // over from the old file.
  EXPECT_EQ(modeOf(kovra.configPath()), 0600u);
  // A save through a temporary file must remove or rename it; nothing may be left in the home
  // directory.
  EXPECT_EQ(e2e::temporaryFiles(kovra.home()), std::vector<std::string>{});
}

TEST(Login, TheLanguageTagFollowsTheMessageLanguage) {
  struct Case {
    const char* argoLang;
    Args extra;
    const char* tag;
  };
  // The flag beats the environment in both directions; an empty ARGO_LANG stands for the variable
  // being absent.
  const Case cases[] = {
      {"", {}, "en-US"},
      {"", {"--lang", "zh"}, "zh-CN"},
      {"zh", {}, "zh-CN"},
      {"zh", {"--lang", "en"}, "en-US"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ARGO_LANG=") + c.argoLang + " " + testing::PrintToString(c.extra));
    Gateway gw;
    gw.on("GET", kSessionPath, Reply::json(200, e2e::envelope(kGoodSession)));
    Kovra kovra;
    // An empty entry leaves ARGO_LANG unset instead of setting it to an empty value.
    if (*c.argoLang) kovra.setEnv("ARGO_LANG", c.argoLang);
    Args args = {"login", "--workspace", "ws-1", "--endpoint", gw.url()};
    // Extra flags go after the required ones, so they are parsed after the endpoint.
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto result = kovra.run(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    auto seen = gw.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Accept-Language"), c.tag);
  }
}

// Without ARGO_CONFIG the scope goes to ~/.config/kovra/config.json, whose missing directories
// are created private; the endpoint is saved as given, trailing slash included.
TEST(Login, SavesUnderTheHomeDirectoryByDefault) {
  Gateway gw;
  gw.on("GET", kSessionPath, Reply::json(200, e2e::envelope(kGoodSession)));
  Kovra kovra;
  kovra.unsetEnv("ARGO_CONFIG");
  // The trailing slash must not produce a doubled slash on the wire (the path check below), yet it
  // is kept in the saved endpoint. --instance inst-9 matches the session, so it is accepted.
  auto result = kovra.run(
      {"login", "--workspace", "ws-1", "--endpoint", gw.url() + "/", "--instance", "inst-9"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, kLoginReport);
  auto seen = gw.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, kSessionPath);

  std::string dir = kovra.home() + "/.config/kovra";
  EXPECT_EQ(e2e::readFile(dir + "/config.json"), savedConfig(gw.url() + "/"));
  EXPECT_EQ(modeOf(dir + "/config.json"), 0600u);
  // Both directories created on the way to the file get 0700, not only the innermost one.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(kovra.home() + "/.config"), 0700u);

  // What was saved is what the next command reads.
  auto version = kovra.run({"version"});
  // version reads the file just saved; its status is configured-unverified and it echoes the saved
  // instance and workspace.
  EXPECT_EQ(version.out,
            "{\n"
            "  \"apiVersion\": \"v1\",\n"
            "  \"instanceId\": \"inst-9\",\n"
            "  \"loginStatus\": \"configured-unverified\",\n"
            "  \"version\": \"0.1.0\",\n"
            "  \"workspaceId\": \"ws-1\"\n"
            "}\n");
}

// Every failure after the configuration was read leaves an existing file byte for byte as it
// was, and leaves no temporary file behind.
TEST(Login, AFailedLoginLeavesTheFileUnchanged) {
  // Every session-content check shares this one message, so the cases differ only in their reply.
  const std::string sessionError =
      "Login response has mismatched scope, missing identity or an expired token; configuration "
      "was not saved";
  const std::string apiError =
      "Platform request failed; check your token, permissions and server status";
  struct Case {
    const char* name;
    Reply reply;
    Args extra;
    std::string wantErr;
  };
  // Each reply fails exactly one rule. The workspace comparison is exact ("WS-1" fails); expiry
  // 1000 is long past; --instance inst-1 conflicts with inst-9 in an otherwise good session.
  const Case cases[] = {
      {"expiry of the wrong type",
       Reply::json(200, e2e::envelope(session("ws-1", "inst-9", "op-7", "\"4102444800000\""))),
       {},
       sessionError},
      {"data that is no object", Reply::json(200, e2e::envelope("[1]")), {}, sessionError},
      {"workspace differing in letter case",
       Reply::json(200, e2e::envelope(session("WS-1", "inst-9", "op-7", "4102444800000"))),
       {},
       sessionError},
      {"invalid instance",
       Reply::json(200, e2e::envelope(session("ws-1", "_inst", "op-7", "4102444800000"))),
       {},
       sessionError},
      {"another instance than --instance",
       Reply::json(200, e2e::envelope(kGoodSession)),
       {"--instance", "inst-1"},
       sessionError},
      {"no operator",
       Reply::json(200, e2e::envelope(session("ws-1", "inst-9", "", "4102444800000"))),
       {},
       sessionError},
      {"expired token",
       Reply::json(200, e2e::envelope(session("ws-1", "inst-9", "op-7", "1000"))),
       {},
       sessionError},
      {"refused with 401",
       Reply::json(401, R"({"code":"Unauthorized"})"),
       {},
       apiError + " (HTTP 401)"},
      {"success false", Reply::json(200, R"({"success":false,"code":"Denied"})"), {}, apiError},
      {"data null",
       Reply::json(200, e2e::envelope("null")),
       {},
       "Platform response is invalid or exceeds the size limit"},
      // Saved, the file would exceed what every later command can read.
      {"an operator too long to save",
       Reply::json(200, e2e::envelope(session("ws-1", "inst-9", std::string(70000, 'o'),
                                              "4102444800000"))),
       {},
       "Cannot save local configuration"},
  };
  // Content and mode 0640 both differ from anything a successful login writes, so an overwrite or
  // a chmod would be detected.
  const std::string before =
      "{\"endpoint\": \"https://kept.example\", \"workspaceId\": \"ws-1\", \"instanceId\": "
      "\"inst-1\", \"operatorId\": \"op-0\", \"expiresAt\": 1}\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.on("GET", kSessionPath, c.reply);
    Kovra kovra;
    e2e::writeFile(kovra.configPath(), before, 0640);
    Args args = {"login", "--workspace", "ws-1", "--endpoint", gw.url()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto result = kovra.run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.wantErr + "\n");
    // A failure is not retried: the gateway sees one request in every case.
    EXPECT_EQ(gw.requests().size(), 1u);
    EXPECT_EQ(e2e::readFile(kovra.configPath()), before);
    EXPECT_EQ(modeOf(kovra.configPath()), 0640u);
    EXPECT_EQ(e2e::temporaryFiles(kovra.home()), std::vector<std::string>{});
  }
}

TEST(Login, ARedirectIsNotFollowed) {
  Gateway elsewhere;
  elsewhere.on("GET", kSessionPath, Reply::json(200, e2e::envelope(kGoodSession)));
  Gateway gw;
  // The 302 carries a valid envelope, so only its status can cause the failure.
  Reply moved = Reply::json(302, e2e::envelope(kGoodSession));
  moved.headers.emplace_back("Location", elsewhere.url() + kSessionPath);
  gw.on("GET", kSessionPath, moved);

  Kovra kovra;
  auto result = kovra.run({"login", "--workspace", "ws-1", "--endpoint", gw.url()});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Platform request failed; check your token, permissions and server status (HTTP "
            "302)\n");
  EXPECT_EQ(gw.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests().size(), 0u);
  // Nothing is created when the login fails before saving.
  EXPECT_FALSE(::access(kovra.configPath().c_str(), F_OK) == 0);
}

// A proxy set in the environment is not used for a loopback endpoint: a local gateway is
// reached directly, even when the proxy does not exist.
TEST(Login, ALoopbackEndpointIsReachedDirectlyDespiteProxySettings) {
  Gateway gw;
  gw.on("GET", kSessionPath, Reply::json(200, e2e::envelope(kGoodSession)));
  // This proxy reads the request head and never answers, so routing through it would stall the
  // login; connections() records any attempt.
  test::RawServer proxy([](test::RawConnection& c) { c.readHead(); });
  Kovra kovra;
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    // All six spellings, lower and upper case, point at the proxy, so no casing rule lets a
    // request slip past it.
    kovra.setEnv(name, proxy.url(""));
  }
  auto result = kovra.run({"login", "--workspace", "ws-1", "--endpoint", gw.url()});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, kLoginReport);
  EXPECT_EQ(gw.requests().size(), 1u);
  EXPECT_EQ(proxy.connections(), 0);
}

// A sparse 1 GiB file at the configuration path is refused after reading just past the limit.
TEST(Login, AHugeConfigurationFileIsRefusedWithLittleMemory) {
  Kovra kovra;
  int fd = ::open(kovra.configPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse 1 GiB file; reading it whole would far exceed the 64 MiB bound.
  ASSERT_EQ(::ftruncate(fd, 1L << 30), 0);
  ::close(fd);
  // Both commands read the configuration first; login fails with the configuration message rather
  // than a network one.
  for (Args args : {Args{"version"},
                    Args{"login", "--workspace", "ws-1", "--endpoint", "http://127.0.0.1:9"}}) {
    SCOPED_TRACE(args[0]);
    auto result = kovra.run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Cannot read configuration; check --config and JSON format\n");
    EXPECT_LT(result.peakRssKiB, kMemoryBoundKiB);
  }
}

// Answers far beyond 4 MiB, whatever their framing or status, end with cli.response while the
// client's memory stays small.
TEST(Login, AnEndlessAnswerIsCutWithLittleMemory) {
  // The chunk size "10000" below is hexadecimal 65536, exactly this piece's length, so every chunk
  // is well framed.
  const std::string piece(64 * 1024, 'x');
  struct Case {
    const char* name;
    std::string head;
    std::string repeated;
  };
  // Unframed body, endless chunks, a Content-Length of 1099511627776 and an error status: each
  // must be cut at the limit rather than read to its end.
  const Case cases[] = {
      {"body until the connection closes",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
       "{\"success\":true,\"data\":\"",
       piece},
      {"endless chunks",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "10000\r\n" + piece + "\r\n"},
      {"a terabyte announced",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1099511627776\r\n\r\n",
       piece},
      {"an endless error page",
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n",
       piece},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::RawServer server([&](test::RawConnection& connection) {
      connection.readRequest();
      // The endless part starts only if the head was delivered; a false return means the client
      // already hung up.
      if (connection.send(c.head)) connection.sendForever(c.repeated);
    });
    Kovra kovra;
    auto result = kovra.run({"login", "--workspace", "ws-1", "--endpoint", server.url("")});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Platform response is invalid or exceeds the size limit\n");
    EXPECT_LT(result.peakRssKiB, kMemoryBoundKiB);
    // One connection: a cut answer is not retried.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_FALSE(::access(kovra.configPath().c_str(), F_OK) == 0);
  }
}

// The limit is exact: an answer of 4 MiB is read whole, one byte more is refused.
TEST(Login, AnAnswerOfExactlyTheLimitIsAccepted) {
  // 4 MiB is 4,194,304 bytes.
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  std::string body = e2e::envelope(kGoodSession);
  // Trailing spaces keep the envelope valid JSON while bringing it to exactly the limit; the over
  // case adds one more space, giving 4,194,305.
  body += std::string(kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  for (bool over : {false, true}) {
    SCOPED_TRACE(over ? "one byte over" : "exactly the limit");
    Gateway gw;
    gw.on("GET", kSessionPath, Reply::json(200, over ? body + " " : body));
    Kovra kovra;
    auto result = kovra.run({"login", "--workspace", "ws-1", "--endpoint", gw.url()});
    if (over) {
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "Platform response is invalid or exceeds the size limit\n");
      EXPECT_FALSE(::access(kovra.configPath().c_str(), F_OK) == 0);
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_EQ(result.out, kLoginReport);
      EXPECT_EQ(e2e::readFile(kovra.configPath()), savedConfig(gw.url()));
    }
  }
}

}  // namespace
}  // namespace kovra

namespace kovra {
namespace {

// With standard output and error closed by the caller, the streams' numbers must not be handed
// to files the program opens: the report would otherwise be written into the saved file.
TEST(Login, ClosedStandardStreamsNeverReceiveTheProgramsFiles) {
  test::Gateway gw;
  gw.on("GET", kSessionPath, test::Reply::json(200, e2e::envelope(kGoodSession)));
  e2e::Kovra kovra;
  test::ProcessOptions options;
  options.env = kovra.environment();
  // sh closes descriptors 1 and 2, then execs the binary with the remaining arguments; under -c,
  // KOVRA_BINARY becomes $0 and the rest become $@.
  options.args = {"-c",          "exec 1>&- 2>&-; exec \"$0\" \"$@\"",
                  KOVRA_BINARY,  "login",
                  "--workspace", "ws-1",
                  "--endpoint",  gw.url()};
  auto result = test::runProcess("/bin/sh", options);
  // The login itself succeeded and was saved; its report could not be written, and a result
  // that was not printed is no success.
  EXPECT_EQ(result.exitCode, 1);
  // The file holds exactly the configuration and not the report, so its descriptor was not 1 or 2.
  EXPECT_EQ(e2e::readFile(kovra.configPath()), savedConfig(gw.url()));
}

}  // namespace
}  // namespace kovra
