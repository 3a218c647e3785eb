/*
 * Drives the dispatcher end to end through Run with a fake App, fake environment and fake HTTP
 * client, checking what reaches standard output and standard error, the message of the returned
 * error, and the requests sent. Each case builds a fresh TestApp, so no language, verbosity or
 * queued answer carries over between cases. Messages are compared as full catalogue texts in a
 * given language, which also shows which language the failure used. Cases that need a
 * configuration write it into a TempDir and point App's ConfigPath or --config at it.
 */
#include "cli/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "i18n/catalogue.hpp"
#include "platform/app.hpp"
#include "platform/config.hpp"
#include "tests/support/fake_http.hpp"
#include "tests/support/temp_dir.hpp"

namespace kovra {
namespace {

using TestApp = test::FakeApp;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// The catalogue text of `key` in `lang`; comparing texts rather than keys also checks the language
// the dispatcher chose.
std::string msg(const char* lang, const char* key) { return i18n::lookup(lang, key); }

using test::TempDir;

// The whole file as one string, used to check that a failed login leaves the configuration byte
// for byte as it was.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every form of help prints the English help text and a newline, succeeds, writes nothing to
// standard error and sends nothing.
TEST(Run, HelpRequests) {
  // An empty line, "help" or "--help" first, "workflow --help", and -h or --help anywhere among a
  // command's flags all count as help. "--lang fr" before --help is no failure, because help is
  // answered before the catalogue check.
  const Args cases[] = {{},
                        {"help"},
                        {"--help"},
                        {"help", "extra"},
                        {"workflow", "--help", "extra"},
                        {"workflow", "get", "-h"},
                        {"workflow", "get", "--help"},
                        {"workflow", "get", "--help=x"},
                        {"workflow", "get", "--", "--help"},
                        {"workflow", "list", "--lang", "fr", "--help"}};
  for (const Args& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    TestApp t;
    ASSERT_TRUE(kovra::Run(t.app, args, "0.1.0"));
    EXPECT_EQ(t.out.data, msg("en", "cli.help") + "\n");
    EXPECT_EQ(t.err.data, "");
    EXPECT_TRUE(t.client.requests.empty());
  }
  // With both ARGO_LANG and --lang set to zh, the help text comes in that language.
  TestApp zh;
  zh.env["ARGO_LANG"] = "zh";
  ASSERT_TRUE(kovra::Run(zh.app, {"workflow", "logs", "--lang", "zh", "-h"}, "0.1.0"));
  EXPECT_EQ(zh.out.data, msg("zh", "cli.help") + "\n");
}

// Each case stops at the first local check that fails. A nullptr key means every local check
// passed, and the missing configuration file then yields an empty scope that fails as
// cli.scopeRequired.
TEST(Run, LocalValidationFailuresInOrder) {
  // A run identifier of 128 characters passes validID and one of 129 does not.
  std::string id128(128, 'a'), id129(129, 'a');
  std::string node512;
  // 512 characters that are each one UTF-16 code unit: exactly validNode's limit, so accepted.
  for (int i = 0; i < 512; ++i) node512 += "\xe4\xb8\xad";  // 中
  std::string astral257;
  // U+1F600 takes two UTF-16 code units, so 257 of them make 514 units, over the 512 limit of
  // validNode.
  for (int i = 0; i < 257; ++i) astral257 += "\xf0\x9f\x98\x80";  // U+1F600
  struct Case {
    Args args;
    const char* key;  // nullptr: passes every local check (and then fails on scope)
  } cases[] = {
      {{"workflow"}, "cli.workflowCommand"},
      {{"-h"}, "cli.unknownCommand"},
      {{"workflow", "-h"}, "cli.unknownCommand"},
      {{"workflow", "help"}, "cli.unknownCommand"},
      {{"--instance", "i1", "workflow", "get", "r1"}, "cli.unknownCommand"},
      {{"versions"}, "cli.unknownCommand"},
      {{"workflow", "get"}, "cli.arguments"},
      {{"workflow", "get", "r1", "r2"}, "cli.arguments"},
      {{"version", "extra"}, "cli.arguments"},
      {{"workflow", "get", "_r"}, "cli.invalidID"},
      {{"workflow", "get", "r.1"}, "cli.invalidID"},
      {{"workflow", "get", id129}, "cli.invalidID"},
      {{"workflow", "get", id128}, nullptr},
      {{"workflow", "delete", "r1"}, "cli.confirmDelete"},
      {{"workflow", "delete", "r1", "--yes=false"}, "cli.confirmDelete"},
      {{"workflow", "delete", "--yes=true", "r1"}, nullptr},
      {{"workflow", "get", "r1", "--yes"}, "cli.invalidFlags"},
      {{"workflow", "get", "r1", "--instance"}, "cli.invalidFlags"},
      {{"workflow", "get", "-"}, "cli.invalidFlags"},
      {{"workflow", "get", "---tail", "5"}, "cli.invalidFlags"},
      {{"workflow", "get", "--", "-x"}, "cli.invalidFlags"},
      {{"workflow", "get", "--", "r1"}, nullptr},
      {{"workflow", "logs", "-f=x", "r1"}, "cli.invalidFlags"},
      {{"workflow", "logs", "-f", "r1"}, nullptr},
      {{"workflow", "list", "--max-results", "0"}, "cli.invalidFlags"},
      {{"workflow", "list", "--max-results", "101"}, "cli.invalidFlags"},
      {{"workflow", "list", "--max-results", "0x64"}, nullptr},
      {{"workflow", "list", "--next-token", std::string(64, 'x')}, nullptr},
      {{"workflow", "list", "--next-token", std::string(65, 'x')}, "cli.invalidFlags"},
      {{"workflow", "list", "--next-token", "a=b"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--attempt", "0"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--attempt", "01"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--attempt", "+1"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--attempt", "Latest"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--attempt", "1000000000"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--attempt", "999999999"}, nullptr},
      {{"workflow", "logs", "r1", "--attempt", "all"}, nullptr},
      {{"workflow", "logs", "r1", "--tail", "-2"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--tail", "100001"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--tail", "-1"}, nullptr},
      {{"workflow", "logs", "r1", "--tail", "100000"}, nullptr},
      {{"workflow", "logs", "r1", "--node", node512}, nullptr},
      {{"workflow", "logs", "r1", "--node", astral257}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--node", "   "}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--node", "a\tb"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--node", "a\xc2\x85"}, "cli.invalidFlags"},
      {{"workflow", "logs", "r1", "--node", ""}, nullptr},
      {{"workflow", "logs", "r1", "--node", "-x"}, nullptr},
      {{"workflow", "logs", "--tail", "5", "r1", "--node", "n"}, nullptr},
      {{"workflow", "logs", "r1", "--follow", "--tail", "5"}, nullptr},
      {{"workflow", "get", "r1", "--lang", "fr"}, "cli.invalidFlags"},
  };
  // No case may write to standard output or send a request: every failure here comes before any
  // handler runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestApp t;
    // A path that cannot exist, so no case reads a real configuration.
    t.app.ConfigPath = "/nonexistent/kovra/config.json";
    auto r = kovra::Run(t.app, c.args, "0.1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), msg("en", c.key ? c.key : "cli.scopeRequired"));
    EXPECT_EQ(t.out.data, "");
    EXPECT_TRUE(t.client.requests.empty());
  }
}

// The language of a failure comes from ARGO_LANG, which only an exact choice of --lang ("en" or
// "zh") sets, then from --lang once the parser has reached it. A --lang written after the failing
// flag, or on a line whose reordering fails, does not count. "--lang fr" is stored, then refused
// by the catalogue check, and its message is not the zh text.
TEST(Run, LanguageSelection) {
  struct Case {
    const char* envLang;
    Args args;
    const char* wantLang;
  } cases[] = {
      {"ZH", {"workflow"}, "en"},
      {" zh", {"workflow"}, "en"},
      {"zh-CN", {"workflow"}, "en"},
      {"zh", {"workflow"}, "zh"},
      {"zh", {"workflow", "get", "r1", "--bogus"}, "zh"},  // reordering fails before --lang
      {"zh", {"workflow", "get", "r1", "--lang", "en", "--yes"}, "zh"},
      {"", {"workflow", "list", "--lang", "zh", "--max-results", "x"}, "zh"},
      {"", {"workflow", "list", "--max-results", "x", "--lang", "zh"}, "en"},
      {"zh", {"workflow", "get", "r1", "--lang", "fr"}, "en"},
      {"zh", {"workflow", "delete", "r1", "--lang", "en"}, "en"},
  };
  // ARGO_TOKEN is left unset, so a case that passes every check still fails. Only the language of
  // the message matters here.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestApp t;
    t.env["ARGO_LANG"] = c.envLang;
    auto r = kovra::Run(t.app, c.args, "0.1.0");
    ASSERT_FALSE(r);
    const std::string& m = r.error().message();
    // The three zh texts are the only failures these cases can produce in zh, so a match means zh
    // was used.
    EXPECT_EQ(m == msg("zh", "cli.workflowCommand") || m == msg("zh", "cli.invalidFlags") ||
                  m == msg("zh", "cli.confirmDelete"),
              std::string(c.wantLang) == "zh")
        << m;
  }
}

// The file gives ws1 and in1 but no endpoint. The order is scope, then endpoint, then token, then
// the handler's own checks. An empty --instance leaves in1 for an instance command. Login replaces
// it with the empty flag, which is optional there, so that case reaches the network and fails as
// cli.transport. The fake client has no answer queued.
TEST(Run, ScopeEndpointAndTokenChecksComeInOrder) {
  TempDir dir;
  std::string path = dir.file("config.json");
  { std::ofstream(path) << R"({"workspaceId":"ws1","instanceId":"in1"})"; }
  struct Case {
    Args args;
    std::string token;
    const char* key;
  } cases[] = {
      {{"workflow", "get", "r1", "--instance", ""}, "", "cli.endpoint"},
      {{"workflow", "get", "r1", "--workspace", "bad ws"}, "t", "cli.scopeRequired"},
      {{"workflow", "get", "r1"}, "t", "cli.endpoint"},
      {{"workflow", "get", "r1", "--endpoint", "http://localhost:1"}, "t", "cli.endpoint"},
      {{"workflow", "get", "r1", "--endpoint", "https://h"}, "", "cli.tokenRequired"},
      {{"workflow", "get", "r1", "--endpoint", "https://h"}, "a\tb", "cli.tokenRequired"},
      {{"workflow", "get", "r1", "--endpoint", "https://h"}, "a b", "cli.tokenRequired"},
      {{"workflow", "logs", "r1", "-f", "--tail", "5", "--endpoint", "https://h"},
       "",
       "cli.tokenRequired"},
      {{"workflow", "logs", "r1", "-f", "--tail", "5", "--endpoint", "https://h"},
       "t",
       "cli.logs.followTail"},
      {{"login", "--endpoint", "https://h", "--workspace", ""}, "t", "cli.transport"},
      {{"login", "--endpoint", "https://h", "--instance", "bad id"}, "t", "cli.scopeRequired"},
  };
  // cli.logs.followTail comes only once a token is present, so that check runs in the handler,
  // after the dispatcher's token check.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestApp t;
    t.env["ARGO_TOKEN"] = c.token;
    t.app.ConfigPath = path;
    auto r = kovra::Run(t.app, c.args, "0.1.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), msg("en", c.key));
  }
  // U+00A0 lies above the C1 range 0x80 to 0x9F, so validToken keeps it and the header carries it
  // unchanged.
  TestApp t;
  t.env["ARGO_TOKEN"] =
      "a\xc2\xa0"
      "b";  // a no-break space is not refused
  t.app.ConfigPath = path;
  t.client.answer(200, R"({"success":true,"data":{"runId":"r1"}})");
  ASSERT_TRUE(kovra::Run(t.app, {"workflow", "get", "r1", "--endpoint", "https://h"}, "0.1.0"));
  // The path is built from the file's ws1 and in1; the first request header carries the bearer
  // token.
  EXPECT_EQ(t.client.requests[0].url, "https://h/api/v1/workspaces/ws1/argoInstances/in1/runs/r1");
  EXPECT_EQ(t.client.requests[0].headers[0].second,
            "Bearer a\xc2\xa0"
            "b");
}

// Each refused token is tried on an instance command and on login, the two rules that read
// ARGO_TOKEN. Neither may send a request.
TEST(Run, ATokenHoldingAControlCharacterIsRefusedAndNothingIsSent) {
  TempDir dir;
  std::string path = dir.file("config.json");
  { std::ofstream(path) << R"({"workspaceId":"ws1","instanceId":"in1"})"; }
  // C0 characters, DEL and C1 characters are refused whether C1 is written as UTF-8 or as a lone
  // byte. In "a\xe0\x9b" the lead byte does not decode, so 0x9B is judged on its own and refused.
  const std::string refused[] = {
      std::string("a\0b", 3),
      "a\vb",
      "a\fb",
      "a\x1b[2Jb",
      "a\x01",
      "\x1f",
      "a\x7f",
      "a\xc2\x80",  // U+0080
      "a\xc2\x9b",  // U+009B, CSI
      "a\xc2\x9d",  // U+009D, OSC
      "a\xc2\x9f",  // U+009F
      "a\x9b"
      "b",          // a lone C1 byte, no UTF-8
      "\x80",
      "a\x9f",
      "a\xe0\x9b",  // a lead byte whose continuation is missing leaves the C1 byte alone
  };
  for (const std::string& token : refused) {
    SCOPED_TRACE(testing::PrintToString(token));
    for (const Args& args : {Args{"workflow", "get", "r1", "--endpoint", "https://h"},
                             Args{"login", "--endpoint", "https://h"}}) {
      TestApp t;
      t.env["ARGO_TOKEN"] = token;
      t.app.ConfigPath = path;
      auto r = kovra::Run(t.app, args, "0.1.0");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), msg("en", "cli.tokenRequired"));
      // The token is checked before the handler runs, so a refused token never reaches the client.
      EXPECT_TRUE(t.client.requests.empty());
    }
  }
  // Next to them, characters that are no controls go out as they are.
  for (const std::string token : {"a\xc2\xa0",
                                  "a\xc2\xa0"
                                  "b\xe2\x80\x8b",
                                  "a\xff\xc2",
                                  "a\xc3\x9b"}) {  // U+00DB: 0x9B inside a UTF-8 sequence
    SCOPED_TRACE(testing::PrintToString(token));
    TestApp t;
    t.env["ARGO_TOKEN"] = token;
    t.app.ConfigPath = path;
    t.client.answer(200, R"({"success":true,"data":{}})");
    ASSERT_TRUE(kovra::Run(t.app, {"workflow", "get", "r1", "--endpoint", "https://h"}, "0.1.0"));
    ASSERT_EQ(t.client.requests.size(), 1u);
    EXPECT_EQ(t.client.requests[0].headers[0].second, "Bearer " + token);
  }
}

// version reads the stored configuration under the stored rule and never the network. The token
// only chooses loginStatus: none, as with "" here, gives token-missing; any other, even "x y",
// which validToken would refuse, counts as present. An empty --workspace= passes because the
// stored rule refuses only non-empty scope flags, while a non-empty one is cli.invalidFlags.
// Output keys are sorted.
TEST(Run, VersionReportsTheLocalStateWithoutNetwork) {
  TempDir dir;
  struct Case {
    std::string file;  // empty: no file
    std::string token;
    Args extra;
    std::string want;  // the report, or a message key
  } cases[] = {
      {"",
       "tok-1",
       {},
       "{\n  \"apiVersion\": \"v1\",\n  \"instanceId\": \"\",\n  \"loginStatus\": "
       "\"not-configured\",\n  \"version\": \"0.1.0\",\n  \"workspaceId\": \"\"\n}\n"},
      {R"({"endpoint":"https://h","workspaceId":"w","instanceId":"i"})",
       "x y",
       {},
       "{\n  \"apiVersion\": \"v1\",\n  \"instanceId\": \"i\",\n  \"loginStatus\": "
       "\"configured-unverified\",\n  \"version\": \"0.1.0\",\n  \"workspaceId\": \"w\"\n}\n"},
      {R"({"endpoint":"x"})",
       "",
       {"--workspace="},
       "{\n  \"apiVersion\": \"v1\",\n  \"instanceId\": \"\",\n  \"loginStatus\": "
       "\"token-missing\",\n  \"version\": \"0.1.0\",\n  \"workspaceId\": \"\"\n}\n"},
      {R"({"workspaceId":"w"})",
       "tok-1",
       {},
       "{\n  \"apiVersion\": \"v1\",\n  \"instanceId\": \"\",\n  \"loginStatus\": "
       "\"not-configured\",\n  \"version\": \"0.1.0\",\n  \"workspaceId\": \"w\"\n}\n"},
      {"", "t", {"--workspace", "w"}, "cli.invalidFlags"},
      {"{not json", "t", {}, "cli.configRead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TestApp t;
    t.env["ARGO_TOKEN"] = c.token;
    // Each case reuses one path, removed first, so an empty `file` really means no file.
    std::string path = dir.file("v.json");
    fs::remove(path);
    if (!c.file.empty()) std::ofstream(path) << c.file;
    Args args = {"version", "--config", path};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = kovra::Run(t.app, args, "0.1.0");
    // A `want` that starts with "cli." is a message key; any other is the exact report.
    if (c.want.rfind("cli.", 0) == 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), msg("en", c.want.c_str()));
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(t.out.data, c.want);
    }
    EXPECT_TRUE(t.client.requests.empty());
  }
}

// login sends one GET to argoCliSession under the workspace flag and the endpoint as written. It
// accepts the session only when its workspace matches ws1 exactly (case included) and its instance
// is valid and matches any --instance given. The operator must not be empty and expiresAt must be
// a number after the App's clock. Any refusal leaves the file unchanged; success rewrites it.
TEST(Run, LoginChecksTheSessionThenSaves) {
  TempDir dir;
  std::string path = dir.file("config.json");
  const std::string before = "{\"endpoint\":\"https://old\",\"instanceId\":\"old-inst\"}";
  // The App's clock reads test::kFixedNow: a session that ends a millisecond later is current,
  // one that ends then is not.
  const std::int64_t later = test::kFixedNow + 1;
  // A successful session answer with the given fields; `exp` is written as a bare number.
  auto session = [](std::string ws, std::string inst, std::string op, std::int64_t exp) {
    return R"({"success":true,"data":{"workspaceId":")" + ws + R"(","instanceId":")" + inst +
           R"(","operatorId":")" + op + R"(","expiresAt":)" + std::to_string(exp) + "}}";
  };
  struct Case {
    Args extra;
    std::string answer;
    const char* key;  // nullptr: success
  } cases[] = {
      {{}, session("ws1", "in2", "op", later), nullptr},
      {{"--instance", "in2"}, session("ws1", "in2", "op", later), nullptr},
      {{"--instance", "in1"}, session("ws1", "in2", "op", later), "cli.session"},
      {{}, session("WS1", "in2", "op", later), "cli.session"},
      {{}, session("ws1", "bad inst", "op", later), "cli.session"},
      {{}, session("ws1", "in2", "", later), "cli.session"},
      {{}, session("ws1", "in2", "op", 1000), "cli.session"},
      {{}, session("ws1", "in2", "op", test::kFixedNow), "cli.session"},
      {{}, R"({"success":true,"data":{"expiresAt":"1"}})", "cli.session"},
      {{}, R"({"success":true,"data":[1]})", "cli.session"},
      {{}, R"({"success":false,"code":"Unauthorized"})", "cli.apiError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case starts from the same stored file, truncated and rewritten.
    std::ofstream(path, std::ios::trunc) << before;
    TestApp t;
    t.env["ARGO_TOKEN"] = "kvr_pat_secret";
    t.client.answer(200, c.answer);
    Args args = {"login",      "--config",          path, "--workspace", "ws1",
                 "--endpoint", "https://H.example/"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = kovra::Run(t.app, args, "0.1.0");
    // The request is sent even when the answer is later refused.
    ASSERT_EQ(t.client.requests.size(), 1u);
    EXPECT_EQ(t.client.requests[0].url, "https://H.example/api/v1/workspaces/ws1/argoCliSession");
    EXPECT_EQ(t.client.requests[0].method, "GET");
    if (c.key) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), msg("en", c.key));
      EXPECT_EQ(readFile(path), before);
      continue;
    }
    // On success the file holds the endpoint as written, with its case and trailing slash, the
    // flag's workspace, and the session's instance, operator and expiry. The stored old-inst is
    // gone, because login replaces the instance.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readFile(path),
              "{\n  \"endpoint\": \"https://H.example/\",\n  \"workspaceId\": \"ws1\",\n"
              "  \"instanceId\": \"in2\",\n  \"operatorId\": \"op\",\n  \"expiresAt\": " +
                  std::to_string(later) + "\n}");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The saved configuration is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The report on standard output has its keys sorted, unlike the file's fixed order.
    EXPECT_EQ(t.out.data,
              "{\n  \"expiresAt\": " + std::to_string(later) +
                  ",\n  \"instanceId\": \"in2\",\n  \"loginStatus\": \"authenticated\",\n"
                  "  \"operatorId\": \"op\",\n  \"workspaceId\": \"ws1\"\n}\n");
  }
}

// Each run command sends one request of the expected method, URL and body, with flags written
// after the operands. "workflow list" without flags sends the default maxResults of 20.
TEST(Run, RunCommandsSendOneRequestEach) {
  TempDir dir;
  std::string path = dir.file("config.json");
  std::ofstream(path) << R"({"endpoint":"http://127.0.0.1:9","workspaceId":"w","instanceId":"i"})";
  const std::string runs = "http://127.0.0.1:9/api/v1/workspaces/w/argoInstances/i/runs";
  struct Case {
    Args args;
    std::string method, url;
    std::optional<std::string> body;
  } cases[] = {
      {{"workflow", "get", "r1"}, "GET", runs + "/r1", std::nullopt},
      {{"workflow", "stop", "r1"}, "POST", runs + "/r1/stop", "{}"},
      {{"workflow", "delete", "r1", "--yes"}, "DELETE", runs + "/r1", std::nullopt},
      {{"workflow", "list"}, "GET", runs + "?maxResults=20", std::nullopt},
      {{"workflow", "list", "--max-results", "100", "--next-token", "abc"},
       "GET",
       runs + "?maxResults=100&nextToken=abc",
       std::nullopt},
      {{"workflow", "resubmit", "r1", "--request-key", "k-1"},
       "POST",
       runs,
       R"({"requestKey":"k-1","sourceRunId":"r1"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TestApp t;
    t.env["ARGO_TOKEN"] = "tok";
    t.client.answer(200, R"({"success":true,"data":{"z":1,"a":"<"}})");
    Args args = c.args;
    args.insert(args.end(), {"--config", path});
    ASSERT_TRUE(kovra::Run(t.app, args, "0.1.0"));
    ASSERT_EQ(t.client.requests.size(), 1u);
    EXPECT_EQ(t.client.requests[0].method, c.method);
    EXPECT_EQ(t.client.requests[0].url, c.url);
    EXPECT_EQ(t.client.requests[0].body, c.body);
    EXPECT_EQ(t.out.data, "{\n  \"a\": \"\\u003c\",\n  \"z\": 1\n}\n");
  }
}

// DURATION runs to the App's clock while a run has not finished (test::kFixedNow,
// 2026-01-01T00:00:00Z), and to finishedAt once it has.
TEST(Run, TableAgeAndDurationReadTheAppClock) {
  // The clock shift is in milliseconds, so 3'600'000 moves it one hour.
  TempDir dir;
  std::string path = dir.file("config.json");
  std::ofstream(path) << R"({"endpoint":"https://h","workspaceId":"w","instanceId":"i"})";
  const std::string list =
      R"({"success":true,"data":{"runs":[)"
      R"({"runId":"r-2","status":"Running","createdAt":"2025-12-31T23:58:30Z"},)"
      R"({"runId":"r-1","status":"Succeeded","createdAt":"2025-12-30T00:00:00Z",)"
      R"("finishedAt":"2025-12-30T00:00:42Z"}]}})";
  // A run without a name shows "-" in the NAME column.
  const std::string header = "RUN ID  NAME  STATUS     AGE  DURATION\n";
  struct Case {
    std::int64_t shift;
    const char *age, *running;
  };
  // r-2 was created 90 s before now: age 1m, running time 1m30s. One hour later they read 1h and
  // 1h1m, so the display keeps two units at most. r-1 has finished, so its 42 s stays fixed and
  // its age of 2d does not change with a one-hour shift.
  for (const Case& c : {Case{0, "1m", "1m30s"}, Case{3'600'000, "1h", "1h1m"}}) {
    TestApp t;
    t.now += c.shift;
    t.env["ARGO_TOKEN"] = "tok";
    t.client.answer(200, list);
    ASSERT_TRUE(kovra::Run(t.app, {"workflow", "list", "-o", "table", "--config", path}, "0.1.0"));
    EXPECT_EQ(t.out.data, header + "r-2     -     Running    " + c.age + "   " + c.running +
                              "\n"
                              "r-1     -     Succeeded  2d   42s\n");
  }
}

// Without --request-key, resubmit makes a key of 32 lowercase hex digits and writes
// "requestKey=<key>" and a newline to standard error before sending. The same key goes into the
// body. A given key that the handler refuses fails as cli.requestKey with nothing written and
// nothing sent.
TEST(Run, ResubmitPrintsTheKeyBeforeTheRequestAndRefusesABadOne) {
  TempDir dir;
  std::string path = dir.file("config.json");
  std::ofstream(path) << R"({"endpoint":"https://h","workspaceId":"w","instanceId":"i"})";
  TestApp t;
  t.env["ARGO_TOKEN"] = "tok";
  auto r = kovra::Run(t.app, {"workflow", "resubmit", "r1", "--config", path}, "0.1.0");
  ASSERT_FALSE(r);  // the fake answers nothing: a transport failure after the key was printed
  EXPECT_EQ(r.error().message(), msg("en", "cli.transport"));
  // 11 characters of "requestKey=", 32 of key and one newline: 44 bytes.
  ASSERT_EQ(t.err.data.size(), std::string("requestKey=").size() + 32 + 1);
  // The key starts after the 11 characters of "requestKey=".
  std::string key = t.err.data.substr(11, 32);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*t.client.requests[0].body, R"({"requestKey":")" + key + R"(","sourceRunId":"r1"})");

  TestApp bad;
  bad.env["ARGO_TOKEN"] = "tok";
  auto rb = kovra::Run(
      bad.app, {"workflow", "resubmit", "r1", "--config", path, "--request-key", " k"}, "0.1.0");
  ASSERT_FALSE(rb);
  EXPECT_EQ(rb.error().message(), msg("en", "cli.requestKey"));
  EXPECT_EQ(bad.err.data, "");
  EXPECT_TRUE(bad.client.requests.empty());
}

}  // namespace
}  // namespace kovra
