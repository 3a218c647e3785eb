/*
 * Tests parseFault on a table of valid and invalid fault texts and checks each field of the valid
 * ones. It then checks that a scenario file takes effect at its place on the command line, and
 * that parseOptions rejects malformed values.
 */
#include "options.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace mockgw {
namespace {

TEST(MockOptions, Faults) {
  struct Case {
    const char* text;
    bool valid;
    Route route;
    Fault::Kind kind;
    int status;
    const char* code;
  };
  using K = Fault::Kind;
  const Case cases[] = {
      {"get:429", true, Route::get, K::status, 429, "TooManyRequests"},
      {"*:401", true, Route::any, K::status, 401, "Unauthorized"},
      {"delete:403=Forbidden.Scope", true, Route::remove, K::status, 403, "Forbidden.Scope"},
      {"submit:refuse=QuotaExceeded", true, Route::submit, K::refuse, 0, "QuotaExceeded"},
      {"stream:idle", true, Route::stream, K::idle, 0, ""},
      {"stream:drop", true, Route::stream, K::drop, 0, ""},
      {"stream:error=AccessDenied", true, Route::stream, K::errorFrame, 0, "AccessDenied"},
      {"logs:cursor", true, Route::logs, K::cursor, 0, ""},
      {"logs:lost", true, Route::logs, K::lost, 0, ""},
      {"logs:no-executions", true, Route::logs, K::noExecutions, 0, ""},
      {"get:throttle=30", true, Route::get, K::status, 429, "TooManyRequests"},
      {"stream:garbled", true, Route::stream, K::status, 400, "Bad code\x1b[2J"},
      {"get:throttle", false},
      {"get:throttle=86401", false},
      {"get:garbled=X", false},
      {"get", false},
      {"nowhere:429", false},
      {"get:200", false},
      {"get:600", false},
      {"get:idle", false},
      {"logs:drop", false},
      {"stream:cursor", false},
      {"stream:error", false},
      {"stream:idle=x", false},
      {"get:refuse=", false},
      {"get:refuse=a b", false},
      {"get:teapot", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto fault = parseFault(c.text);
    ASSERT_EQ(fault.ok(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(fault->route, c.route);
    EXPECT_EQ(fault->kind, c.kind);
    EXPECT_EQ(fault->status, c.status);
    EXPECT_EQ(fault->code, c.code);
    // retryAfter is 30 for the single valid throttle case and stays -1 for every other valid
    // fault.
    EXPECT_EQ(fault->retryAfter,
              std::string_view(c.text).find("throttle") != std::string_view::npos ? 30 : -1);
  }
}

TEST(MockOptions, ScenarioAppliesAtItsPlace) {
  // The process id in the file name keeps test processes running at the same time from writing the
  // same file.
  std::string path = (std::filesystem::temp_directory_path() /
                      ("mockgw-scenario-" + std::to_string(::getpid()) + ".txt"))
                         .string();
  {
    std::ofstream out(path);
    out << "# comment\n\n  workspace   ws-file  \nfault get:429\npace-ms 5\nfinal-status Failed\n";
  }
  auto o = parseOptions(
      {"--workspace=ws-early", "--scenario", path, "--pace-ms", "7", "--fault=logs:cursor"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  // The file's workspace replaces the earlier --workspace=ws-early, and the later --pace-ms 7
  // replaces the file's 5.
  EXPECT_EQ(o->workspace, "ws-file");
  EXPECT_EQ(o->paceMs, 7);
  EXPECT_EQ(o->finalStatus, "Failed");
  // Faults add up in order: get:429 from the file comes first, then logs:cursor from the command
  // line.
  ASSERT_EQ(o->faults.size(), 2u);
  EXPECT_EQ(o->faults[0].route, Route::get);
  EXPECT_EQ(o->faults[1].kind, Fault::Kind::cursor);

  {
    std::ofstream out(path);
    out << "pace-ms 5\nport-number 9\n";
  }
  auto bad = parseOptions({"--scenario", path});
  ASSERT_FALSE(bad.ok());
  // The error names the file and the line number, 2 here, followed by the message setValue gave.
  EXPECT_EQ(bad.error().message(), path + ":2: unknown option --port-number");
  std::remove(path.c_str());
}

TEST(MockOptions, RejectsBadValues) {
  // Each case fails for its own reason: a range, a missing value ("--port" alone), an identifier,
  // number syntax, an unreadable scenario, an argument without dashes, an unknown name, or the
  // case-sensitive set of final statuses.
  const std::vector<std::string> bad[] = {
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port"},
      {"--workspace", "a b"},
      {"--instance", ""},
      {"--expires-at", "soon"},
      {"--pace-ms", "1.5"},
      {"--log-page-bytes", "-3"},
      {"--scenario", "/no/such/file"},
      {"port", "1"},
      {"--unknown", "1"},
      {"--final-status", "failed"},
      {"--final-status", "Running"},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    EXPECT_FALSE(parseOptions(args).ok());
  }
}

}  // namespace
}  // namespace mockgw
