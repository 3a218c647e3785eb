// The command line as a user meets it: help, local failures in both languages, interrupts while
// a request hangs, masked secrets, failed writes of the result, and hostile arguments.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/gateway.hpp"
#include "tests/support/raw_server.hpp"

namespace kovra {
namespace {

using e2e::Kovra;
using std::chrono::milliseconds;
using Args = std::vector<std::string>;

// The usage block that opens the help: the nine lines of the original commands exactly (flags
// added since follow them on their line), then those of lint, nodes, wait and completion, then
// the empty line before the notes.
std::string usage(std::string_view lang) {
  std::string endpoint = lang == "zh" ? "<https://平台入口>" : "<https://platform-endpoint>";
  return "kovra version\n"
         "kovra login --workspace <id> [--instance <id>] --endpoint " +
         endpoint +
         "\n"
         "kovra workflow submit -f <workflow.yaml> --instance <id> --ray-cluster "
         "<alias=cluster-id> [--working-dir <resource>] [--request-key <key>] [--log] "
         "[--parameter <name=value>]\n"
         "kovra workflow resubmit <run-id> [--request-key <key>] [--instance <id>] [--log]\n"
         "kovra workflow get <run-id> [--instance <id>]\n"
         "kovra workflow stop <run-id> [--instance <id>]\n"
         "kovra workflow delete <run-id> --yes [--instance <id>]\n"
         "kovra workflow list [--max-results <1-100>] [--next-token <cursor>] "
         "[-o json|table|name|wide] [--no-headers] [--all] [--limit <1-100000>] "
         "[--status <status>] [--since <duration>]\n"
         "kovra workflow logs <run-id> [--node <name>] [--attempt latest|all|<1-based-number>] "
         "[--tail <-1|0-100000>] [--follow|-f]\n"
         "kovra workflow lint <workflow.yaml|directory|->... [--ray-cluster <alias=cluster-id>] "
         "[--strict] [--parameter <name=value>]\n"
         "kovra workflow nodes <run-id> [--output json|table|name]\n"
         "kovra workflow wait <run-id>... [--interval <duration>] [--timeout <duration>] [--any] "
         "[--instance <id>]\n"
         "kovra completion bash|zsh|fish\n"
         "\n";
}

TEST(CliHelp, PrintsTheHelpOfTheLanguageAndSucceeds) {
  struct Case {
    const char* argoLang;  // "" leaves ARGO_LANG unset
    Args args;
    const char* want;  // the language of the help
  };
  const Case cases[] = {
      {"", {}, "en"},
      {"", {"help"}, "en"},
      {"", {"--help"}, "en"},
      {"", {"help", "extra"}, "en"},
      {"", {"workflow", "--help"}, "en"},
      {"", {"workflow", "get", "-h"}, "en"},
      {"", {"workflow", "get", "r1", "--help=x"}, "en"},
      {"", {"workflow", "get", "r1", "--lang", "zh", "-h"}, "zh"},
      {"zh", {}, "zh"},
      {"zh", {"help"}, "zh"},
      {"zh", {"--help"}, "zh"},
      {"zh", {"workflow", "--help", "extra"}, "zh"},
      {"zh", {"workflow", "list", "-h"}, "zh"},
      {"zh", {"workflow", "list", "--lang", "en", "--help"}, "en"},
      // The help request ends parsing before the language is checked; a language without a
      // catalogue shows English.
      {"zh", {"workflow", "list", "--lang", "fr", "--help"}, "en"},
  };
  const std::string help[] = {e2e::catalogueText("en", "cli.help"),
                              e2e::catalogueText("zh", "cli.help")};
  for (const std::string& text : help) {
    // Nine original usage lines and those of lint, nodes, wait and completion, the empty line,
    // the nine original notes, and the notes on --output, on lint, wait and completion, and on
    // the many-runs flags.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 24) << text;
  }
  EXPECT_EQ(help[0].rfind(usage("en"), 0), 0u) << help[0];
  EXPECT_EQ(help[1].rfind(usage("zh"), 0), 0u) << help[1];

  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ARGO_LANG=") + c.argoLang +
                 " args: " + testing::PrintToString(c.args));
    Kovra kovra;
    if (*c.argoLang) kovra.setEnv("ARGO_LANG", c.argoLang);
    auto result = kovra.run(c.args);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, help[std::string(c.want) == "zh" ? 1 : 0] + "\n");
    EXPECT_EQ(result.err, "");
  }
}

// One failure for each message the command line itself produces, before any request.
TEST(CliFailures, EachLocalMessageInBothLanguages) {
  struct Case {
    const char* key;
    Args args;
    const char* en;
    const char* zh;
  };
  const Args scope = {"--workspace", "ws-1", "--instance", "inst-1", "--endpoint"};
  auto withScope = [&](Args head, const char* endpoint) {
    head.insert(head.end(), scope.begin(), scope.end());
    head.push_back(endpoint);
    return head;
  };
  const Case cases[] = {
      {"cli.workflowCommand",
       {"workflow"},
       "Specify a workflow subcommand; see --help",
       "请提供 workflow 子命令，请查看 --help"},
      {"cli.unknownCommand", {"-h"}, "Unknown command; see --help", "未知命令，请查看 --help"},
      {"cli.invalidFlags",
       {"workflow", "get", "r1", "--yes"},
       "Invalid flags; see --help",
       "命令参数无效，请查看 --help"},
      {"cli.arguments",
       {"workflow", "get"},
       "Incorrect argument count; see --help",
       "命令参数数量不正确，请查看 --help"},
      {"cli.invalidID",
       {"workflow", "get", "_r1"},
       "Identifiers must contain only letters, digits, underscores and hyphens, at most 128 "
       "characters",
       "标识符只能包含字母、数字、下划线与连字符，且长度不超过 128"},
      {"cli.confirmDelete",
       {"workflow", "delete", "r1"},
       "Deletion requires --yes; query the run afterward to confirm cleanup",
       "删除操作需要显式提供 --yes；删除请求提交后仍需查询清理状态"},
      {"cli.configRead",
       {"version", "--config", "/"},
       "Cannot read configuration; check --config and JSON format",
       "无法读取本地配置，请检查 --config 路径与 JSON 格式"},
      {"cli.scopeRequired",
       {"workflow", "get", "r1"},
       "Provide valid workspace and instance identifiers, or run login first",
       "请提供有效的工作空间与实例标识，或先执行 login"},
      {"cli.endpoint", withScope({"workflow", "get", "r1"}, "http://localhost:8080"),
       "Use an HTTPS platform endpoint; only literal loopback IPs allow HTTP for local mocks, "
       "with no path, query or credentials",
       "请使用 HTTPS 平台入口；本地模拟仅允许 HTTP 回环 IP，入口不能包含路径、查询参数或账号密码"},
      {"cli.tokenRequired", withScope({"workflow", "get", "r1"}, "http://127.0.0.1:9"),
       "Obtain a user token in the console and set ARGO_TOKEN; tokens cannot contain whitespace",
       "请在控制台领取用户 Token 并设置 ARGO_TOKEN；Token 不能包含空白字符"},
  };
  for (const auto& c : cases) {
    for (std::string lang : {"en", "zh"}) {
      SCOPED_TRACE(std::string(c.key) + " in " + lang);
      Kovra kovra;
      if (lang == "zh") kovra.setEnv("ARGO_LANG", "zh");
      if (std::string(c.key) == "cli.tokenRequired") {
        kovra.setEnv("ARGO_TOKEN", e2e::kShapedToken + "\tmore");
      }
      auto result = kovra.run(c.args);
      EXPECT_TRUE(result.exited);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, std::string(lang == "zh" ? c.zh : c.en) + "\n");
    }
  }
}

TEST(CliFailures, LanguageFlagAndItsPosition) {
  struct Case {
    const char* argoLang;
    Args args;
    std::string wantErr;
  };
  const Case cases[] = {
      // --lang takes effect when parsed, so a bad value after it is reported in Chinese...
      {"",
       {"workflow", "list", "--lang", "zh", "--max-results", "x"},
       "命令参数无效，请查看 --help"},
      // ...and parsing stops at a bad value before a later --lang is read.
      {"", {"workflow", "list", "--max-results", "x", "--lang", "zh"}, "Invalid flags; see --help"},
      {"zh",
       {"workflow", "get", "r1", "--lang", "en"},
       "Provide valid workspace and instance identifiers, or run login first"},
      {"zh", {"workflow", "get", "r1", "--lang", "fr"}, "Invalid flags; see --help"},
      {"ZH", {"workflow", "get"}, "Incorrect argument count; see --help"},
      {"zh-CN", {"workflow", "get"}, "Incorrect argument count; see --help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("ARGO_LANG=") + c.argoLang +
                 " args: " + testing::PrintToString(c.args));
    Kovra kovra;
    if (*c.argoLang) kovra.setEnv("ARGO_LANG", c.argoLang);
    auto result = kovra.run(c.args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.wantErr + "\n");
  }
}

// Waits until `server` has read a whole request head on its connection number `index`.
bool requestArrived(const test::RawServer& server, std::size_t index, milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    auto received = server.received();
    if (received.size() > index && received[index].find("\r\n\r\n") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// A signal while a request hangs ends the command at once, silently, with 130: long before the
// 30-second limit of the request, which the 10-second bound of the harness would expose. Only
// what was printed before the request stays: the request key of a submission.
TEST(CliInterrupt, SignalWhileARequestHangsEndsWith130AndPrintsNothing) {
  test::RawServer silent([](test::RawConnection& c) {
    c.readRequest();
    c.waitForClose();
  });
  struct Case {
    const char* name;
    int signal;
    Args args;
    std::string wantErr;
  };
  const Args scope = {"--workspace", "ws-1", "--endpoint", silent.url("")};
  auto with = [&](Args head) {
    head.insert(head.end(), scope.begin(), scope.end());
    return head;
  };
  const std::string dag = std::string(KOVRA_SOURCE_DIR) + "/examples/dag.yaml";
  const Case cases[] = {
      {"SIGINT during get", SIGINT, with({"workflow", "get", "r1", "--instance", "inst-1"}), ""},
      {"SIGTERM during get", SIGTERM, with({"workflow", "get", "r1", "--instance", "inst-1"}), ""},
      {"SIGINT during login", SIGINT, with({"login"}), ""},
      {"SIGTERM during list", SIGTERM, with({"workflow", "list", "--instance", "inst-1"}), ""},
      {"SIGINT during submit", SIGINT,
       with({"workflow", "submit", "-f", dag, "--ray-cluster", "rc-1", "--instance", "inst-1",
             "--request-key", "k-1"}),
       "requestKey=k-1\n"},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kovra kovra;
    auto process = kovra.start(c.args);
    // The request is on the wire and unanswered: the client is blocked in it.
    ASSERT_TRUE(requestArrived(silent, index++, milliseconds(10000)));
    process->kill(c.signal);
    auto result = kovra.finish(*process, milliseconds(10000));
    EXPECT_TRUE(result.exited) << "ended by signal " << result.termSignal;
    EXPECT_EQ(result.exitCode, 130);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.wantErr);
  }
}

// Error lines are masked: the ARGO_TOKEN value (of any shape) and every text of the user-token
// form, here inside the YAML reader's message about a repeated key.
TEST(CliRedaction, TokensInAnErrorLineAreMasked) {
  struct Case {
    const char* name;
    std::string argoToken;
    std::string keyInFile;
  };
  const Case cases[] = {
      {"the ARGO_TOKEN value without the token shape", e2e::kOpaqueToken, e2e::kOpaqueToken},
      {"the ARGO_TOKEN value with the token shape", e2e::kShapedToken, e2e::kShapedToken},
      {"another text of the token shape", e2e::kOpaqueToken,
       std::string(KOVRA_TOKEN_PREFIX) + "Other_token-9"},
      // Longer than the 64 characters a message shows of a key: masked before the cut.
      {"a long ARGO_TOKEN value", std::string(80, 'Q') + "x", std::string(80, 'Q') + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kovra kovra;
    kovra.setEnv("ARGO_TOKEN", c.argoToken);
    std::string path = kovra.file("wf.yaml");
    e2e::writeFile(path, "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nmetadata:\n  " +
                             c.keyInFile + ": a\n  " + c.keyInFile + ": b\nspec: {}\n");
    auto result = kovra.run({"workflow", "submit", "-f", path, "--ray-cluster", "c1", "--workspace",
                             "ws-1", "--instance", "inst-1", "--endpoint", "http://127.0.0.1:9"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "Workflow YAML validation failed: duplicate mapping key \"[REDACTED]\" (5:3)\n");
  }
}

struct Outcome {
  bool exited = false;
  int status = -1;
  int signal = 0;
  bool coreDumped = false;
  std::string err;
};

// Runs the client in its home directory with `stdoutFd` as its standard output (closed here once
// the child has it; -1: no standard output at all) and SIGPIPE at its default action, as a shell
// would start it. `meanwhile` is called with the child's id while it runs.
Outcome runWithStdout(const Kovra& kovra, int stdoutFd, const Args& args,
                      const std::function<void(pid_t)>& meanwhile = {}) {
  std::string errPath = kovra.file("stderr.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  else
    posix_spawn_file_actions_addclose(&actions, 1);
  posix_spawn_file_actions_addchdir_np(&actions, kovra.home().c_str());
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings = {KOVRA_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = kovra.environment();
  std::vector<char*> argv, envp;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  Outcome outcome;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, KOVRA_BINARY, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (stdoutFd >= 0) ::close(stdoutFd);
  if (rc != 0) {
    ADD_FAILURE() << "spawn: " << std::strerror(rc);
    return outcome;
  }
  if (meanwhile) meanwhile(pid);
  int status = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the client did not end";
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  outcome.exited = WIFEXITED(status);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  outcome.coreDumped = WIFSIGNALED(status) && WCOREDUMP(status);
  outcome.err = e2e::readFile(errPath);
  return outcome;
}

// True once `pid` sleeps in the kernel (state S): blocked in a read, a write or an open.
bool waitUntilSleeping(pid_t pid, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const std::string stat = e2e::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
      return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return false;
}

// A write end of the FIFO at `path`, opened once a reader has opened it (-1 after `timeout`).
int writerOnceRead(const std::string& path, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return -1;
}

// A result that cannot be written fails the command with the write error on standard error; a
// reader that has gone away is such a failure, not a reason to die by SIGPIPE. The help alone
// ignores a failed write.
TEST(CliOutput, AFailedWriteOfTheResultFailsTheCommand) {
  struct Case {
    const char* name;
    bool brokenPipe;  // else /dev/full
    Args args;
    int wantStatus;
  };
  const Case cases[] = {
      {"result into a pipe without reader", true, {"version"}, 1},
      {"result into a full device", false, {"version"}, 1},
      {"help into a pipe without reader", true, {"--help"}, 0},
      {"help into a full device", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kovra kovra;
    int fd = -1;
    if (c.brokenPipe) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[0]);
      fd = ends[1];
    } else {
      fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
    }
    auto outcome = runWithStdout(kovra, fd, c.args);
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.status, c.wantStatus);
    if (c.wantStatus == 0) {
      EXPECT_EQ(outcome.err, "");
    } else {
      // One line: the write error's own text.
      EXPECT_GT(outcome.err.size(), 1u);
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
      EXPECT_EQ(outcome.err.back(), '\n');
    }
    EXPECT_EQ(e2e::tokenLeak(outcome.err, kovra.env("ARGO_TOKEN")), "");
  }
}

// A result written to a standard output that was closed is lost: the command fails with the
// write error instead of reporting success.
TEST(CliOutput, AClosedStandardOutputFailsTheCommand) {
  test::Gateway gw;
  gw.on("GET", "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/r1",
        test::Reply::json(200, e2e::envelope(R"({"runId":"r1"})")));
  for (const Args& args : {Args{"version"}, Args{"workflow", "get", "r1", "--workspace", "ws-1",
                                                 "--instance", "inst-1", "--endpoint", gw.url()}}) {
    SCOPED_TRACE(args[0]);
    Kovra kovra;
    auto outcome = runWithStdout(kovra, -1, args);
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "write /dev/stdout: Bad file descriptor\n");
  }
}

// A signal while a file read or a write of the result blocks ends the command as a signal during
// a request does: exit status 130, nothing on standard error.
TEST(CliInterrupt, SignalWhileAReadOrWriteBlocksEndsWith130AndPrintsNothing) {
  test::Gateway gw;
  // Far more than a pipe holds.
  gw.on("GET", "/api/v1/workspaces/ws-1/argoInstances/inst-1/runs/r1",
        test::Reply::json(200, e2e::envelope("[\"" + std::string(2 << 20, 'x') + "\"]")));
  const Args scope = {"--workspace", "ws-1", "--instance", "inst-1", "--endpoint", gw.url()};
  enum class Blocks { readWithSilentWriter, openWithoutWriter, writeToFullPipe };
  struct Case {
    const char* name;
    Blocks blocks;
    int signal;
    Args args;  // "FIFO" stands for the FIFO's path
  };
  const Case cases[] = {
      {"--config naming a FIFO whose writer sends nothing",
       Blocks::readWithSilentWriter,
       SIGINT,
       {"version", "--config", "FIFO"}},
      {"-f naming a FIFO whose writer sends nothing",
       Blocks::readWithSilentWriter,
       SIGTERM,
       {"workflow", "submit", "-f", "FIFO", "--ray-cluster", "rc-1", "--request-key", "k-1"}},
      {"workflow lint naming a FIFO whose writer sends nothing",
       Blocks::readWithSilentWriter,
       SIGINT,
       {"workflow", "lint", "FIFO", "FIFO"}},
      {"--config naming a FIFO without a writer",
       Blocks::openWithoutWriter,
       SIGINT,
       {"version", "--config", "FIFO"}},
      {"a result into a pipe nobody reads",
       Blocks::writeToFullPipe,
       SIGINT,
       {"workflow", "get", "r1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kovra kovra;
    const std::string fifo = kovra.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Args args = c.args;
    for (auto& a : args)
      if (a == "FIFO") a = fifo;
    if (args[0] == "workflow") args.insert(args.end(), scope.begin(), scope.end());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    int writer = -1;
    auto outcome = runWithStdout(kovra, ends[1], args, [&](pid_t pid) {
      switch (c.blocks) {
        case Blocks::readWithSilentWriter:
          writer = writerOnceRead(fifo, milliseconds(10000));
          EXPECT_GE(writer, 0);
          break;
        case Blocks::openWithoutWriter:
          break;
        case Blocks::writeToFullPipe: {
          // Once the pipe holds most of its 64 KiB, the rest of the answer cannot follow.
          int queued = 0;
          const auto until = std::chrono::steady_clock::now() + milliseconds(10000);
          while (queued < (32 << 10) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(milliseconds(5));
            ::ioctl(ends[0], FIONREAD, &queued);
          }
          EXPECT_GE(queued, 32 << 10);
          break;
        }
      }
      EXPECT_TRUE(waitUntilSleeping(pid, milliseconds(10000)));
      // The handler is installed long before; the pause covers the step into the call itself.
      std::this_thread::sleep_for(milliseconds(200));
      ::kill(pid, c.signal);
    });
    if (writer >= 0) ::close(writer);
    ::close(ends[0]);
    EXPECT_TRUE(outcome.exited) << "ended by signal " << outcome.signal;
    EXPECT_EQ(outcome.status, 130);
    EXPECT_EQ(outcome.err, "");
  }
}

// The process holds the token: a crash must not write it into a core file, whatever the limit
// it inherits.
TEST(CliCrash, NoCoreFileIsWritten) {
  Kovra kovra;
  const std::string fifo = kovra.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &saved), 0);
  struct rlimit allowed = saved;
  allowed.rlim_cur = saved.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &allowed), 0);
  int writer = -1;
  auto outcome = runWithStdout(kovra, ::open("/dev/null", O_WRONLY | O_CLOEXEC),
                               {"version", "--config", fifo}, [&](pid_t pid) {
                                 writer = writerOnceRead(fifo, milliseconds(10000));
                                 ::kill(pid, SIGQUIT);  // its default action dumps core
                               });
  ::setrlimit(RLIMIT_CORE, &saved);
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(outcome.signal, SIGQUIT);
  EXPECT_FALSE(outcome.coreDumped);
  for (const auto& entry : std::filesystem::directory_iterator(kovra.home()))
    EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos) << entry.path();
}

TEST(CliHostileInput, NeverCrashesAndAnswersWithACatalogueMessage) {
  // The kernel passes one argument of at most 128 KiB (MAX_ARG_STRLEN, the terminating NUL
  // included); a mebibyte arrives as eight such arguments.
  const std::string longest(128 * 1024 - 1, 'a');
  const std::string invalidFlags = "Invalid flags; see --help";
  struct Case {
    const char* name;
    Args args;
    std::string wantErr;
  };
  std::vector<Case> cases = {
      {"invalid UTF-8 command", {"\xff\xfe"}, "Unknown command; see --help"},
      {"invalid UTF-8 subcommand", {"workflow", "g\xc3"}, "Unknown command; see --help"},
      {"invalid UTF-8 run identifier",
       {"workflow", "get", "r\xff"},
       "Identifiers must contain only letters, digits, underscores and hyphens, at most 128 "
       "characters"},
      {"invalid UTF-8 language", {"workflow", "list", "--lang", "\xe4\xb8"}, invalidFlags},
      {"invalid UTF-8 flag name", {"workflow", "list", "--\xff"}, invalidFlags},
      {"invalid UTF-8 workspace",
       {"workflow", "get", "r1", "--workspace", "ws\x80", "--instance", "i1"},
       "Provide valid workspace and instance identifiers, or run login first"},
      {"invalid UTF-8 node of 600 bytes",
       {"workflow", "logs", "r1", "--node", std::string(600, '\xff')},
       invalidFlags},
      {"a 128 KiB run identifier",
       {"workflow", "get", longest},
       "Identifiers must contain only letters, digits, underscores and hyphens, at most 128 "
       "characters"},
      {"a 128 KiB node", {"workflow", "logs", "r1", "--node", longest}, invalidFlags},
      {"a 128 KiB flag name", {"workflow", "get", "r1", "--" + longest.substr(2)}, invalidFlags},
  };
  Args mebibyte = {"workflow", "get"};
  mebibyte.insert(mebibyte.end(), 8, longest);
  cases.push_back(
      {"a mebibyte of positional arguments", mebibyte, "Incorrect argument count; see --help"});

  // Ten thousand flags, all parsed before the last one breaks a bound.
  Args tails = {"workflow", "logs", "r1"};
  for (int i = 0; i < 10000; ++i) tails.insert(tails.end(), {"--tail", "5"});
  tails.insert(tails.end(), {"--tail", "100001"});
  cases.push_back({"ten thousand --tail flags", tails, invalidFlags});
  // Ten thousand list values, then a command that gets as far as the missing Workflow file.
  Args clusters = {"workflow",   "submit", "--workspace", "ws-1",
                   "--instance", "inst-1", "--endpoint",  "http://127.0.0.1:9"};
  for (int i = 0; i < 10000; ++i) clusters.insert(clusters.end(), {"--ray-cluster", "a=b"});
  cases.push_back(
      {"ten thousand --ray-cluster flags", clusters, "Specify a Workflow YAML file with -f"});
  Args unknown = {"workflow", "list"};
  for (int i = 0; i < 10000; ++i) unknown.push_back("--bogus" + std::to_string(i));
  cases.push_back({"ten thousand unknown flags", unknown, invalidFlags});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kovra kovra;
    auto result = kovra.run(c.args);
    EXPECT_TRUE(result.exited) << "ended by signal " << result.termSignal;
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.wantErr + "\n");
  }
}

}  // namespace
}  // namespace kovra
