/*
 * Checks the verbose diagnostics against a FakeApp whose redactor masks "s3cr3t", as the expected
 * texts show. The tests cover cause lines for refusals, stream failures and transport faults in
 * English and Chinese, the exchange line, ExchangeReporter's counting and silence, nearest-word
 * suggestions, and the usage notes that kovra::Run writes on standard error. The helpers build
 * Errors the way the code under test reads them. The expected strings are exact, so they pin the
 * catalogue texts as well as the code that fills them.
 */
#include "cli/verbose.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/dispatch.hpp"
#include "i18n/catalogue.hpp"
#include "tests/support/fake_http.hpp"

namespace kovra {
namespace {

using Kind = TransportFault::Kind;
using Limit = TransportFault::Limit;
using Args = std::vector<std::string>;

TransportFault fault(Kind kind, std::string reason = {}, Limit limit = Limit::none) {
  TransportFault f;
  f.kind = kind;
  f.limit = limit;
  f.host = "127.0.0.1";
  f.port = 8443;
  f.reason = std::move(reason);
  return f;
}

// Error::api already carries the code and status that the cause line shows; withRefusal is added
// only to carry a Retry-After value into the diagnosis.
Error refused(std::string code, int status, std::string retryAfter = {}) {
  Error e =
      Error::api(code, "Platform request failed (HTTP " + std::to_string(status) + ")", status);
  if (!retryAfter.empty()) e.withRefusal(status, code, retryAfter);
  return e;
}

// The message stays fixed; only the attached fault decides the cause line.
Error transport(TransportFault f) {
  Error e = Error::transport("Cannot connect");
  e.withTransport(std::move(f));
  return e;
}

// Every failure that --verbose explains, with the line it must give; a failure that says all
// there is in its own text gives none.
TEST(CauseLines, NameTheCauseOfEachFailure) {
  struct Case {
    const char* name;
    const char* lang;
    Error error;
    std::vector<std::string> want;
  };
  // A nonzero status marks a stream that was refused, while status 0 marks an error frame sent on
  // an open stream.
  Error streamNotFound = Error::domain("cli.logs.streamInterrupted");
  streamNotFound.withStreamRefusal(404, "ResourceNotFound", "");
  Error streamDenied = Error::domain("cli.logs.streamDenied");
  streamDenied.withStreamRefusal(403, "", "");
  Error frameDenied = Error::domain("cli.logs.streamDenied");
  frameDenied.withStreamRefusal(0, "AccessDenied", "");
  Error frameOther = Error::domain("cli.logs.streamInterrupted");
  // The escape sequence makes this code fail validID, so the line says a code came without showing
  // it.
  frameOther.withStreamRefusal(0, "Node lost\x1b[2J", "");
  Error frameNoCode = Error::domain("cli.logs.streamInterrupted");
  frameNoCode.withStreamRefusal(0, "", "");
  Error envelopeRefusal = Error::api("QuotaExceeded", "Platform request failed");
  // A 200 refusal: the envelope carried success false with this code.
  envelopeRefusal.withRefusal(200, "QuotaExceeded");
  Error brokenAnswer = Error("Platform response is invalid");
  // A plain Error with a reset fault still gets the transport line, because the fault is checked
  // before anything else.
  brokenAnswer.withTransport(fault(Kind::reset, "Recv failure: Connection reset by peer"));

  const Case cases[] = {
      {"expired token",
       "en",
       refused("TokenExpired", 401),
       {"the platform answered HTTP 401 with the code TokenExpired; the token has expired: "
        "export a new ARGO_TOKEN and run kovra login"}},
      {"unknown run",
       "en",
       refused("ResourceNotFound", 404),
       {"the platform answered HTTP 404 with the code ResourceNotFound; the run, workspace or "
        "instance does not exist; check the run ID, --workspace and --instance"}},
      {"wrong token",
       "en",
       refused("Unauthorized", 401),
       {"the platform answered HTTP 401 with the code Unauthorized; the token was not accepted; "
        "set ARGO_TOKEN to a user token from the platform console"}},
      {"another workspace",
       "en",
       refused("AccessDenied", 403),
       {"the platform answered HTTP 403 with the code AccessDenied; the token has no access to "
        "this workspace or instance; check --workspace and --instance, or ask for access"}},
      {"capacity",
       "en",
       refused("CapacityExceeded", 503),
       {"the platform answered HTTP 503 with the code CapacityExceeded; the platform is at "
        "capacity; select fewer nodes or retry later"}},
      {"rate limit with seconds",
       "en",
       refused("TooManyRequests", 429, "30"),
       {"the platform answered HTTP 429 with the code TooManyRequests; too many requests; retry "
        "after 30 seconds (Retry-After)"}},
      {"rate limit with a date",
       "en",
       refused("TooManyRequests", 429, "Wed, 21 Oct 2026 07:28:00 GMT"),
       {"the platform answered HTTP 429 with the code TooManyRequests; too many requests; wait a "
        "while and retry"}},
      {"no code", "en", refused("", 502), {"the platform answered HTTP 502 without a code"}},
      {"a code that breaks the identifier rule",
       "en",
       refused("Bad code\x1b[2J", 400),
       {"the platform answered HTTP 400 with a code that is not shown"}},
      {"a code that is a token",
       "en",
       refused(KOVRA_TOKEN_PREFIX "abc", 400),
       {"the platform answered HTTP 400 with the code [REDACTED]"}},
      {"refusal inside a 2xx answer",
       "en",
       envelopeRefusal,
       {"the platform answered HTTP 200 with the code QuotaExceeded"}},
      {"stream: unknown run",
       "en",
       streamNotFound,
       {"the platform answered HTTP 404 with the code ResourceNotFound; run not found; check the "
        "run ID, --workspace and --instance (the stream was refused, not interrupted)"}},
      {"stream: denied without a code",
       "en",
       streamDenied,
       {"the platform answered HTTP 403 without a code; the token has no access to this "
        "workspace or instance; check --workspace and --instance, or ask for access"}},
      {"stream: error frame",
       "en",
       frameDenied,
       {"the live stream sent an error frame with the code AccessDenied; the token has no access "
        "to this workspace or instance; check --workspace and --instance, or ask for access"}},
      {"stream: error frame with a code not shown",
       "en",
       frameOther,
       {"the live stream sent an error frame with a code that is not shown"}},
      {"stream: error frame without a code",
       "zh",
       frameNoCode,
       {"实时日志流发来不带代码的错误帧"}},
      {"connection refused",
       "en",
       transport(fault(Kind::connectionRefused, "ignored")),
       {"127.0.0.1:8443: connection refused"}},
      {"name resolution",
       "en",
       transport(fault(Kind::nameResolution)),
       {"127.0.0.1:8443: the host name cannot be resolved"}},
      {"TLS verification",
       "en",
       transport(fault(Kind::tlsVerification, "SSL certificate problem: self-signed certificate")),
       {"127.0.0.1:8443: TLS verification failed (SSL certificate problem: self-signed "
        "certificate)"}},
      {"request limit",
       "en",
       transport(fault(Kind::timedOut, "", Limit::total)),
       {"127.0.0.1:8443: timed out: the 30-second request limit passed"}},
      {"header limit",
       "en",
       transport(fault(Kind::timedOut, "", Limit::responseHeaders)),
       {"127.0.0.1:8443: timed out: no response headers within the stream's 15-second limit"}},
      {"idle limit",
       "en",
       transport(fault(Kind::timedOut, "", Limit::idle)),
       {"127.0.0.1:8443: timed out: nothing accepted for the stream's 45-second idle limit"}},
      {"proxy",
       "en",
       transport(fault(Kind::proxyRefused, "CONNECT tunnel failed, response 403")),
       {"127.0.0.1:8443: the proxy refused the connection (CONNECT tunnel failed, response 403)"}},
      {"reason with a token and an escape",
       "en",
       transport(fault(Kind::other, "failed for s3cr3t\x1b]0;x\x07")),
       {"127.0.0.1:8443: the transfer failed (failed for [REDACTED]\\u001b]0;x\\u0007)"}},
      {"no libcurl",
       "en",
       transport(fault(Kind::noLibrary)),
       {"libcurl (libcurl.so.4) cannot be loaded; install libcurl4"}},
      {"an answer that broke off",
       "en",
       brokenAnswer,
       {"127.0.0.1:8443: the connection was reset or closed before the answer was complete "
        "(Recv failure: Connection reset by peer)"}},
      {"interrupted", "en", transport(fault(Kind::cancelled)), {}},
      {"a usage failure", "en", Error("Unknown command; see --help"), {}},
      {"zh refusal",
       "zh",
       refused("TokenExpired", 401),
       {"平台返回 HTTP 401，代码为 TokenExpired；令牌已过期：请导出新的 ARGO_TOKEN 并运行 kovra "
        "login"}},
      {"zh transport",
       "zh",
       transport(fault(Kind::connectionRefused)),
       {"127.0.0.1:8443：连接被拒绝"}},
  };
  // The secret makes the token-like code and the reason in the escape case come out as [REDACTED].
  test::FakeApp t("s3cr3t");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One App serves every case, so the language is set again for each.
    t.app.lang = c.lang;
    EXPECT_EQ(causeLines(t.app, c.error), c.want);
  }
}

TEST(CauseLines, ANoteComesFirstAndSurvivesRendering) {
  test::FakeApp t;
  Error e = refused("ResourceNotFound", 404);
  // The note has two lines, and its second carries an escape that must come out escaped.
  e.withNote("first\nsecond \x1b[1m");
  Error rendered("Some text");
  // Only the diagnosis is carried over to an Error with new text.
  rendered.withDiagnosisOf(e);
  auto lines = causeLines(t.app, rendered);
  ASSERT_EQ(lines.size(), 2u);  // not an api error any more: its refusal went with its text
  EXPECT_EQ(lines[0], "first");
  EXPECT_EQ(lines[1], "second \\u001b[1m");
}

TEST(ExchangeLine, ShowsPathStatusCodeBytesAndTime) {
  test::FakeApp t("s3cr3t");
  ExchangeFacts facts;
  facts.method = "GET";
  facts.url = "http://127.0.0.1:8080/api/v1/workspaces/ws1/argoInstances/i1/runs/r9?a=1";
  facts.answered = true;
  facts.status = 404;
  facts.code = "ResourceNotFound";
  facts.bytes = 57;
  facts.milliseconds = 12;
  EXPECT_EQ(exchangeLine(t.app, facts),
            "GET /api/v1/workspaces/ws1/argoInstances/i1/runs/r9?a=1 -> 404 ResourceNotFound, "
            "57 B, 12 ms");

  // The secret in the path is masked and the raw newline escaped, while the percent escape stays
  // as written; the code with an escape is replaced by the not-shown words.
  facts.url = "https://h.example/api/x/s3cr3t?node=a%0A\n";
  facts.code = "Bad code\x1b[2J";
  EXPECT_EQ(exchangeLine(t.app, facts),
            "GET /api/x/[REDACTED]?node=a%0A\\u000a -> 404 a code that is not shown, 57 B, 12 ms");

  // Without an answer the no-answer text replaces status and code, here in Chinese, and the bytes
  // are 0.
  facts.answered = false;
  facts.bytes = 0;
  t.app.lang = "zh";
  EXPECT_EQ(exchangeLine(t.app, facts),
            "GET /api/x/[REDACTED]?node=a%0A\\u000a -> 无应答, 0 B, 12 ms");
}

// Counts what arrives, reads the code of a refusal (in a non-2xx body or a 2xx envelope), and
// writes nothing while --verbose is off.
TEST(ExchangeReporter, WritesOneLinePerExchangeWhileVerbose) {
  test::FakeApp t;
  ExchangeReporter reporter(t.client, t.app);
  // Six answers are scripted and used in order: a refusal, a 2xx envelope refusal, a success, a
  // body over the 64 KiB limit, a failed connection, and a last 404.
  t.client.answer(404, R"({"code":"ResourceNotFound","message":"gone"})");
  t.client.answer(200, R"({"success":false,"code":"QuotaExceeded"})");
  t.client.answer(200, R"({"success":true,"code":"OK","data":{}})");
  // 70000 bytes exceed kCodeBodyBytes, so no code is read although the status is 500.
  t.client.answer(500, std::string(70000, 'x'));
  test::FakeResponse refusedConnection;
  refusedConnection.connectFails = true;
  t.client.script.push_back(refusedConnection);
  t.client.answer(404, R"({"code":"ResourceNotFound"})");

  struct Collect : net::ResponseSink {
    bool onHeaders(int, const net::Headers&) override { return true; }
    bool onBody(std::string_view) override { return true; }
  } sink;
  net::HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:1/api/v1/x?y=1";
  t.app.Verbose = &t.err;
  // Five exchanges run while verbose; the sixth, with Verbose cleared, must leave no line for the
  // last 404.
  for (int i = 0; i < 5; ++i) (void)reporter.exchange(request, t.process, sink);
  t.app.Verbose = nullptr;
  (void)reporter.exchange(request, t.process, sink);

  std::vector<std::string> lines;
  for (const std::string& w : t.err.writes) {
    // The time taken varies; the rest is exact.
    auto ms = w.rfind(", ");
    ASSERT_NE(ms, std::string::npos);
    EXPECT_TRUE(w.ends_with(" ms\n")) << w;
    lines.push_back(w.substr(0, ms));
  }
  // The byte counts are the bodies' lengths: the first JSON is 44 characters long, and the success
  // body's "OK" code is not shown.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "GET /api/v1/x?y=1 -> 404 ResourceNotFound, 44 B",
                       "GET /api/v1/x?y=1 -> 200 QuotaExceeded, 40 B",
                       "GET /api/v1/x?y=1 -> 200, 38 B",
                       "GET /api/v1/x?y=1 -> 500, 70000 B",
                       "GET /api/v1/x?y=1 -> no answer, 0 B",
                   }));
}

TEST(ExchangeReporter, WritesNothingOnceInterrupted) {
  test::FakeApp t;
  ExchangeReporter reporter(t.client, t.app);
  t.app.Verbose = &t.err;
  // Cancelling before the exchange must silence both the exchange line and reportCause.
  t.process.cancel();
  struct Collect : net::ResponseSink {
    bool onHeaders(int, const net::Headers&) override { return true; }
    bool onBody(std::string_view) override { return true; }
  } sink;
  net::HttpRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:1/x";
  (void)reporter.exchange(request, t.process, sink);
  reportCause(t.app, refused("TokenExpired", 401));
  EXPECT_EQ(t.err.data, "");
}

TEST(NearestWord, SuggestsOnlyWhatIsNear) {
  const std::string_view commands[] = {"submit", "resubmit", "get",  "stop", "delete",
                                       "list",   "logs",     "lint", "wait"};
  EXPECT_EQ(nearestWord("lsit", commands), "list");       // two letters swapped
  EXPECT_EQ(nearestWord("delte", commands), "delete");    // one left out
  EXPECT_EQ(nearestWord("submitt", commands), "submit");  // one too many
  // One letter left out.
  EXPECT_EQ(nearestWord("lgs", commands), "logs");
  // A swap of the last two letters is one step.
  EXPECT_EQ(nearestWord("gte", commands), "get");
  // Every command is 3 or more steps away.
  EXPECT_EQ(nearestWord("describe", commands), "");
  EXPECT_EQ(nearestWord("list", commands), "");  // the word itself is no suggestion
  // Over 64 characters gives no suggestion without computing any distance.
  EXPECT_EQ(nearestWord(std::string(100, 'a'), commands), "");
  const std::string_view flags[] = {"max-results", "next-token", "output"};
  EXPECT_EQ(nearestWord("max-result", flags), "max-results");
  EXPECT_EQ(nearestWord("ouptut", flags), "output");
}

// Each failure of the command line: with diagnostics on, the word at fault and what was
// expected; without, nothing but the designed error.
TEST(UsageCauses, NameTheWordAndWhatWasExpected) {
  struct Case {
    Args args;
    const char* key;
    std::string cause;
  };
  const Case cases[] = {
      {{"workflow", "lsit"},
       "cli.unknownCommand",
       R"(unknown command "workflow lsit" (did you mean "workflow list"?))"},
      {{"wrkflow", "list"},
       "cli.unknownCommand",
       R"(unknown command "wrkflow" (did you mean "workflow"?))"},
      {{"describe"}, "cli.unknownCommand", R"(unknown command "describe")"},
      {{"--lang", "zh", "workflow", "list"},
       "cli.unknownCommand",
       "--lang stands before the command words; flags go after them"},
      {{"workflow", "list", "--max-result", "5"},
       "cli.invalidFlags",
       "unknown flag --max-result (did you mean --max-results?)"},
      {{"workflow", "list", "--max-results", "500"},
       "cli.invalidFlags",
       R"(--max-results takes a whole number from 1 to 100, got "500")"},
      {{"workflow", "list", "--max-results=ten"},
       "cli.invalidFlags",
       R"(--max-results takes a whole number from 1 to 100, got "ten")"},
      {{"workflow", "list", "-o", "yaml"},
       "cli.invalidFlags",
       R"(-o takes json, table, name or wide, got "yaml")"},
      {{"workflow", "logs", "r1", "--attempt", "0"},
       "cli.invalidFlags",
       R"(--attempt takes latest, all or <n>, got "0")"},
      {{"workflow", "logs", "r1", "-f=x"},
       "cli.invalidFlags",
       R"(-f takes true or false, got "x")"},
      {{"workflow", "get", "r1", "--yes"},
       "cli.invalidFlags",
       R"(--yes is not a flag of "workflow get")"},
      {{"workflow", "get", "r1", "--workspace"}, "cli.invalidFlags", "--workspace needs a value"},
      {{"workflow", "logs", "r1", "---tail", "5"},
       "cli.invalidFlags",
       "---tail is not a flag: a flag begins with one or two dashes and a name"},
      {{"workflow", "list", "-"}, "cli.invalidFlags", "unknown flag -"},
      {{"workflow", "list", "--lang", "fr"},
       "cli.invalidFlags",
       R"(--lang takes en or zh, got "fr")"},
      {{"workflow", "get"}, "cli.arguments", R"("workflow get" takes one run ID, got 0 arguments)"},
      {{"workflow", "list", "extra"},
       "cli.arguments",
       R"("workflow list" takes no arguments, got "extra")"},
      {{"workflow", "get", "run.1"}, "cli.invalidID", R"("run.1" is not a run ID)"},
      {{"workflow", "wait"}, "cli.arguments", R"("workflow wait" takes one or more run IDs)"},
      {{"workflow", "wait", "r1", "r.2", "r/3"}, "cli.invalidID", R"("r.2" is not a run ID)"},
      {{"version", "--workspace", "ws1"},
       "cli.invalidFlags",
       R"("version" shows the stored configuration and takes no --workspace, --instance or --endpoint)"},
      {{"completion", "tcsh"},
       "cli.invalidFlags",
       R"("completion" takes bash, zsh or fish, got "tcsh")"},
      // Masked and terminal-safe like everything else printed.
      {{"workflow", "get", "s3cr3t\x1b[2J"},
       "cli.invalidID",
       R"("[REDACTED]\u001b[2J" is not a run ID)"},
  };
  // Each case runs twice on a fresh App, with diagnostics off and on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    for (bool verbose : {false, true}) {
      test::FakeApp t("s3cr3t");
      t.env["ARGO_CONFIG"] = "/nonexistent/kovra-config.json";  // none: an empty configuration
      if (verbose) t.env["KOVRA_VERBOSE"] = "1";
      auto r = kovra::Run(t.app, c.args, "0.1.0");
      ASSERT_FALSE(r);
      // The error's own text stays the catalogue's English text whether or not verbose is on.
      EXPECT_EQ(r.error().message(), i18n::lookup("en", c.key));
      // Standard error gets the cause only when verbose; it is empty otherwise.
      EXPECT_EQ(t.err.data, verbose ? c.cause + "\n" : "");
      // Standard output never changes.
      EXPECT_EQ(t.out.data, "");
    }
  }
}

TEST(UsageCauses, ComeInTheLanguageOfTheCommand) {
  test::FakeApp t;
  // --verbose comes after the failing flag and --lang zh stands earlier, so the note is written in
  // Chinese.
  auto r =
      kovra::Run(t.app, {"workflow", "list", "--lang", "zh", "-o", "yaml", "--verbose"}, "0.1.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(t.err.data, "-o 取 json、table、name 或 wide，实际为 \"yaml\"\n");
}

// KOVRA_VERBOSE=1 turns it on; --verbose=false turns it off again.
TEST(UsageCauses, TheFlagWinsOverTheEnvironment) {
  // With the environment set, no flag and --verbose=true both keep the note, and only
  // --verbose=false removes it.
  for (const char* flag : {"", "--verbose=false", "--verbose=true"}) {
    SCOPED_TRACE(flag);
    test::FakeApp t;
    t.env["KOVRA_VERBOSE"] = "1";
    Args args = {"workflow", "list", "-o", "yaml"};
    // The empty string stands for no flag at all.
    if (*flag) args.push_back(flag);
    ASSERT_FALSE(kovra::Run(t.app, args, "0.1.0"));
    EXPECT_EQ(t.err.data, std::string_view(flag) == "--verbose=false"
                              ? ""
                              : "-o takes json, table, name or wide, got \"yaml\"\n");
  }
}

TEST(Verbose, TheEnvironmentTurnsItOn) {
  test::FakeApp t;
  EXPECT_FALSE(verboseFromEnvironment(t.app));
  t.env["KOVRA_VERBOSE"] = "1";
  EXPECT_TRUE(verboseFromEnvironment(t.app));
  // Only "1" turns it on.
  t.env["KOVRA_VERBOSE"] = "0";
  EXPECT_FALSE(verboseFromEnvironment(t.app));
}

}  // namespace
}  // namespace kovra
