// --output table and name against a scripted gateway: the rows found in each command's answer,
// masking and escaping of every cell, the next-page hint, the JSON fallback, and colour only on
// a terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/gateway.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using test::Gateway;
using test::Reply;
using Args = std::vector<std::string>;

constexpr const char* kRuns = "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs";
const std::string kShapedID = std::string(KOVRA_TOKEN_PREFIX) + "RunLike42";

// Records with missing members, a CJK name, a token-shaped identifier, an escape sequence in a
// status, and a cursor to the next page.
const std::string kList =
    R"({"runs":[)"
    R"({"runId":"run-0003","workflowName":"训练-任务","status":"Running","createdAt":"2026-01-01T00:00:00Z"},)"
    R"({"runId":")" +
    kShapedID +
    R"(","status":"\u001b[31mFailed","extra":{}},)"
    R"({"runId":"run-0001","workflowName":"eval","status":"Succeeded",)"
    R"("createdAt":"2026-01-01T03:00:00Z","finishedAt":"2026-01-01T03:03:12.500Z"}],)"
    R"("nextToken":"p000003"})";
const std::string kRecord =
    R"({"runId":"run-7","workflowName":"etl","status":"Failed","createdAt":"2026-01-01T00:00:00Z",)"
    R"("finishedAt":"2026-01-01T02:05:00Z","rayClusters":{"ray-gpu":"rc-1"}})";

class OutputViews : public testing::Test {
 protected:
  void SetUp() override {
    e2e::writeLoggedInConfig(kovra_, gw_.url());
    gw_.on("GET", kRuns, Reply::json(200, e2e::envelope(kList)));
    gw_.on("GET", std::string(kRuns) + "/run-7", Reply::json(200, e2e::envelope(kRecord)));
    gw_.on("POST", std::string(kRuns) + "/run-7/stop", Reply::json(200, e2e::envelope(kRecord)));
    gw_.on("POST", kRuns, Reply::json(200, e2e::envelope(kRecord)));
  }

  Gateway gw_;
  Kovra kovra_;
};

TEST_F(OutputViews, ListAsTableAndNamesWithTheNextPageOnStandardError) {
  auto table = kovra_.run({"workflow", "list", "-o", "table"});
  EXPECT_EQ(table.exitCode, 0) << table.err;
  // AGE counts from the real clock: days, or years once the records are two years old.
  std::regex rows(
      "RUN ID      NAME       STATUS            AGE +DURATION\n"
      "run-0003    训练-任务  Running           [0-9]+[dy] +[0-9]+d[0-9]+h\n"
      "\\[REDACTED\\]  -          \\\\u001b\\[31mFailed  - +-\n"
      "run-0001    eval       Succeeded         [0-9]+[dy] +3m12s\n");
  EXPECT_TRUE(std::regex_match(table.out, rows)) << table.out;
  EXPECT_EQ(table.err,
            "More runs; the next page: kovra workflow list -o table --next-token p000003\n");

  // The hint repeats what chose the page; a path with a space is quoted for the shell.
  std::string config = kovra_.file("my config.json");
  e2e::writeFile(config, e2e::readFile(kovra_.configPath()));
  auto names = kovra_.run({"workflow", "list", "--output=name", "--max-results", "3", "--instance",
                           "inst-1", "--config", config, "--lang", "zh"});
  EXPECT_EQ(names.exitCode, 0) << names.err;
  // The token-shaped identifier is no line of its own: it would be masked.
  EXPECT_EQ(names.out, "run-0003\nrun-0001\n");
  EXPECT_EQ(names.err, "已略去 1 个运行：其标识符缺失或不是有效的运行标识符。\n"
                       "还有更多运行，下一页：kovra workflow list --config '" +
                           config +
                           "' --instance inst-1 --max-results 3 -o name --next-token p000003\n");
  auto seen = gw_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].query, "maxResults=3");
}

TEST_F(OutputViews, MoreRunsAreAnnouncedEvenWhenTheCursorCannotBeGiven) {
  // A cursor that --next-token would refuse gives no command, but still the news.
  gw_.on("GET", kRuns,
         Reply::json(200, e2e::envelope(
                              R"({"runs":[{"runId":"r1"}],"nextToken":"eyJvZmZzZXQiOjIwfQ=="})")));
  for (const char* view : {"table", "name"}) {
    SCOPED_TRACE(view);
    auto en = kovra_.run({"workflow", "list", "-o", view});
    EXPECT_EQ(en.exitCode, 0) << en.err;
    EXPECT_EQ(en.err,
              "More runs exist, but the platform's cursor to the next page is not one "
              "--next-token accepts.\n");
    auto zh = kovra_.run({"workflow", "list", "-o", view, "--lang", "zh"});
    EXPECT_EQ(zh.err, "还有更多运行，但平台给出的下一页游标不符合 --next-token 的要求。\n");
  }
}

TEST_F(OutputViews, EveryRunCommandShowsItsRecordInEachView) {
  const std::string dag = std::string(KOVRA_SOURCE_DIR) + "/examples/dag.yaml";
  struct Case {
    Args command;
    int exitCode;
  };
  const std::vector<Case> cases = {
      {{"workflow", "get", "run-7"}, 0},
      {{"workflow", "stop", "run-7"}, 0},
      {{"workflow", "resubmit", "run-7", "--request-key", "k-1"}, 0},
      {{"workflow", "submit", "-f", dag, "--ray-cluster", "rc-1", "--request-key", "k-2"}, 0},
      // The run has failed: wait prints its record, names the status and exits 1.
      {{"workflow", "wait", "run-7"}, 1},
  };
  for (const auto& [command, exitCode] : cases) {
    SCOPED_TRACE(command[1]);
    auto byDefault = kovra_.run(command);
    ASSERT_EQ(byDefault.exitCode, exitCode) << byDefault.err;
    ASSERT_NE(byDefault.out, "");
    auto with = [&](Args flags) {
      Args args = command;
      args.insert(args.end(), flags.begin(), flags.end());
      return kovra_.run(args);
    };
    auto json = with({"-o", "json"});
    EXPECT_EQ(json.exitCode, exitCode);
    EXPECT_EQ(json.out, byDefault.out);
    EXPECT_EQ(json.err, byDefault.err);

    auto table = with({"--output", "table"});
    EXPECT_EQ(table.exitCode, exitCode) << table.err;
    EXPECT_TRUE(std::regex_match(table.out, std::regex("RUN ID  NAME  STATUS  AGE +DURATION\n"
                                                       "run-7   etl   Failed  [0-9]+[dy] +2h5m\n")))
        << table.out;
    EXPECT_EQ(table.err, byDefault.err);  // the request key or status lines, when there are any

    auto name = with({"-o=name"});
    EXPECT_EQ(name.exitCode, exitCode) << name.err;
    EXPECT_EQ(name.out, "run-7\n");
  }

  auto list = kovra_.run({"workflow", "list"});
  auto listJSON = kovra_.run({"workflow", "list", "-output", "json"});
  EXPECT_EQ(listJSON.out, list.out);
  EXPECT_EQ(listJSON.err, "");
}

TEST_F(OutputViews, WideAddsColumnsAndNoHeadersDropsTheHeader) {
  auto wide = kovra_.run({"workflow", "get", "run-7", "-o", "wide"});
  EXPECT_EQ(wide.exitCode, 0) << wide.err;
  EXPECT_TRUE(std::regex_match(
      wide.out,
      std::regex("RUN ID  NAME  STATUS  AGE +DURATION  CREATED               FINISHED         "
                 "     SUBMITTED BY  RAY CLUSTERS\n"
                 "run-7   etl   Failed  [0-9]+[dy] +2h5m      2026-01-01T00:00:00Z  "
                 "2026-01-01T02:05:00Z  -             ray-gpu=rc-1\n")))
      << wide.out;

  for (const char* view : {"table", "wide"}) {
    SCOPED_TRACE(view);
    auto bare = kovra_.run({"workflow", "get", "run-7", "-o", view, "--no-headers"});
    EXPECT_EQ(bare.exitCode, 0) << bare.err;
    EXPECT_EQ(bare.out.rfind("run-7   etl   Failed  ", 0), 0u) << bare.out;
    EXPECT_EQ(std::count(bare.out.begin(), bare.out.end(), '\n'), 1);
  }
  // Without a table it changes nothing.
  EXPECT_EQ(kovra_.run({"workflow", "get", "run-7", "-o", "name", "--no-headers"}).out, "run-7\n");
}

TEST_F(OutputViews, AnAnswerWithoutRunRecordsIsPrintedAsJSONWithOneNotice) {
  gw_.on("POST", std::string(kRuns) + "/run-7/stop",
         Reply::json(200, e2e::envelope(R"({"accepted":true,"runId":""})")));
  auto byDefault = kovra_.run({"workflow", "stop", "run-7"});
  for (const char* view : {"table", "name"}) {
    SCOPED_TRACE(view);
    auto result = kovra_.run({"workflow", "stop", "run-7", "-o", view});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, byDefault.out);
    EXPECT_EQ(result.err, "The answer holds no run record; it is shown as JSON.\n");
  }

  // An empty list is a list: the header alone, or nothing at all for the names.
  gw_.on("GET", kRuns, Reply::json(200, e2e::envelope(R"({"runs":[]})")));
  auto table = kovra_.run({"workflow", "list", "-o", "table"});
  EXPECT_EQ(table.out, "RUN ID  NAME  STATUS  AGE  DURATION\n");
  EXPECT_EQ(table.err, "");
  auto names = kovra_.run({"workflow", "list", "-o", "name"});
  EXPECT_EQ(names.out, "");
  EXPECT_EQ(names.err, "");
}

TEST_F(OutputViews, OneHugeNameWidensNoOtherRow) {
  // A name of 1 MiB among 2,000 runs: printed once, whole, and no other row is padded to it.
  const std::string huge(1 << 20, 'n');
  std::string list = R"({"runs":[)";
  for (int i = 0; i < 2000; ++i) {
    if (i) list += ',';
    list += R"({"runId":"run-)" + std::to_string(i) + R"(","workflowName":")" +
            (i == 1000 ? huge : "train") + R"(","status":"Running"})";
  }
  gw_.on("GET", kRuns, Reply::json(200, e2e::envelope(list + "]}")));
  auto table = kovra_.run({"workflow", "list", "-o", "table"}, std::chrono::milliseconds(10000));
  EXPECT_EQ(table.exitCode, 0) << table.err;
  EXPECT_LT(table.out.size(), huge.size() + 2000 * 200);
  EXPECT_NE(table.out.find("run-1000  " + huge + "  Running"), std::string::npos);
}

TEST_F(OutputViews, AnyOtherValueIsInvalidAndSendsNothing) {
  const std::vector<Args> cases = {
      {"workflow", "list", "-o", "yaml"},
      {"workflow", "list", "--output="},
      {"workflow", "get", "run-7", "-o", "Table"},
      {"workflow", "list", "-o"},
      {"workflow", "delete", "run-7", "--yes", "-o", "json"},
      {"workflow", "logs", "run-7", "-o", "name"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto result = kovra_.run(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Invalid flags; see --help\n");
  }
  EXPECT_TRUE(gw_.requests().empty());
}

struct TerminalRun {
  int exitCode = -1;
  std::string out;  // what reached the terminal (its line discipline turns LF into CR LF)
};

// Runs kovra with its standard output on a pseudo-terminal of `columns` columns (0: the
// terminal states no size); standard error goes to /dev/null.
TerminalRun runOnTerminal(const Kovra& kovra, const Args& args, unsigned short columns = 0) {
  TerminalRun run;
  int master = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  pid_t pid = forkpty(&master, nullptr, nullptr, columns ? &size : nullptr);
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(KOVRA_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : kovra.environment()) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(KOVRA_BINARY, argv.data(), envp.data());
    _exit(127);
  }
  if (pid < 0) return run;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  test::ProcessResult swept;
  swept.out = run.out;
  kovra.expectNoLeak(swept);
  return run;
}

TEST_F(OutputViews, StatusIsColouredOnlyOnATerminalThatWantsColour) {
  const Args list = {"workflow", "list", "-o", "table"};
  kovra_.setEnv("TERM", "xterm-256color");
  TerminalRun coloured = runOnTerminal(kovra_, list);
  EXPECT_EQ(coloured.exitCode, 0);
  EXPECT_TRUE(std::regex_search(coloured.out, std::regex("  \x1b\\[33mRunning\x1b\\[0m {11}[0-9]")))
      << coloured.out;
  EXPECT_TRUE(std::regex_search(coloured.out, std::regex("  \x1b\\[32mSucceeded\x1b\\[0m {9}[0-9]")));
  // The platform's own escape stays escaped and uncoloured.
  EXPECT_NE(coloured.out.find("  \\u001b[31mFailed  "), std::string::npos);

  // Piped, the same environment gets no escape byte at all.
  auto piped = kovra_.run(list);
  EXPECT_EQ(piped.exitCode, 0);
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);

  kovra_.setEnv("NO_COLOR", "1");
  TerminalRun noColor = runOnTerminal(kovra_, list);
  EXPECT_NE(noColor.out.find("RUN ID"), std::string::npos);
  EXPECT_EQ(noColor.out.find('\x1b'), std::string::npos) << noColor.out;

  kovra_.unsetEnv("NO_COLOR");
  kovra_.setEnv("TERM", "dumb");
  TerminalRun dumb = runOnTerminal(kovra_, list);
  EXPECT_NE(dumb.out.find("RUN ID"), std::string::npos);
  EXPECT_EQ(dumb.out.find('\x1b'), std::string::npos) << dumb.out;
}

TEST_F(OutputViews, OnANarrowTerminalCellsAreCutNameFirstButNeverInAPipe) {
  const std::string name = "a-workflow-name-much-longer-than-forty-columns-allow";
  gw_.on("GET", std::string(kRuns) + "/run-7",
         Reply::json(200, e2e::envelope(R"({"runId":"run-7","workflowName":")" + name +
                                        R"(","status":"Succeeded"})")));
  const Args get = {"workflow", "get", "run-7", "-o", "table"};
  kovra_.setEnv("NO_COLOR", "1");
  TerminalRun narrow = runOnTerminal(kovra_, get, 40);
  EXPECT_EQ(narrow.exitCode, 0);
  // RUN ID 6, STATUS 9, AGE 3, DURATION 8 and four gaps of two leave NAME 6 columns.
  EXPECT_EQ(narrow.out,
            "RUN ID  NAME    STATUS     AGE  DURATION\r\n"
            "run-7   a-wor…  Succeeded  -    -\r\n")
      << narrow.out;
  auto piped = kovra_.run(get);
  EXPECT_NE(piped.out.find("run-7   " + name + "  Succeeded"), std::string::npos) << piped.out;
}

}  // namespace
}  // namespace kovra
