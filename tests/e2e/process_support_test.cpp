// The child-process runner that every end-to-end suite relies on, tried on /bin/sh.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/process.hpp"

namespace kovra {
namespace {

using std::chrono::milliseconds;
using test::Process;
using test::ProcessOptions;
using test::runProcess;

ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.args = {"-c", std::move(script)};
  return options;
}

// The given env list is the child's whole environment: $HOME expands to nothing because nothing
// else is passed, and "bar baz" reaches the shell as one value despite its space. Standard input
// is /dev/null, so cat adds nothing and the script goes on to exit 3.
TEST(ProcessSupport, CapturesStreamsExitStatusAndOnlyTheGivenEnvironment) {
  auto options = shell(R"(echo out; echo err >&2; echo "[$FOO][$HOME]"; cat; exit 3)");
  options.env = {"FOO=bar baz"};
  auto result = runProcess("/bin/sh", options);
  ASSERT_EQ(result.startError, "");
  EXPECT_TRUE(result.exited);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.out, "out\n[bar baz][]\n");  // cat reads /dev/null and ends at once
  EXPECT_EQ(result.err, "err\n");
  EXPECT_FALSE(result.timedOut);
  // The runner also records the child's peak resident size, so any started process should report
  // more than zero.
  EXPECT_GT(result.peakRssKiB, 0);
}

// Without inheritEnvironment the variable set here never reaches the child; with it, the given
// entries are added on top, and a given entry of the same name overrides the inherited one.
// Replacing env drops EXTRA, so it expands to nothing in the last run.
TEST(ProcessSupport, InheritsTheEnvironmentOnlyWhenAsked) {
  ::setenv("KOVRA_HARNESS_PROBE", "inherited", 1);
  auto options = shell(R"(echo "[$KOVRA_HARNESS_PROBE][$EXTRA]")");
  options.env = {"EXTRA=given"};
  EXPECT_EQ(runProcess("/bin/sh", options).out, "[][given]\n");
  options.inheritEnvironment = true;
  EXPECT_EQ(runProcess("/bin/sh", options).out, "[inherited][given]\n");
  options.env = {"KOVRA_HARNESS_PROBE=overridden"};
  EXPECT_EQ(runProcess("/bin/sh", options).out, "[overridden][]\n");
  ::unsetenv("KOVRA_HARNESS_PROBE");
}

TEST(ProcessSupport, RunsInTheGivenWorkingDirectory) {
  auto options = shell("pwd");
  options.workingDirectory = "/";
  EXPECT_EQ(runProcess("/bin/sh", options).out, "/\n");
}

TEST(ProcessSupport, SignalsAndTimeouts) {
  struct Case {
    const char* name;
    ProcessOptions options;
    int wantSignal;
    bool wantTimedOut;
    std::string wantOut;
  };
  // exec makes sleep the process itself, so the reported termination signal is the one sent to it.
  auto onText = shell("echo ready; exec sleep 30");
  onText.signal = SIGTERM;
  onText.signalWhenStdoutHas = "ready";
  auto afterDelay = shell("exec sleep 30");
  afterDelay.signal = SIGINT;
  afterDelay.signalAfter = milliseconds(50);
  auto tooLong = shell("echo started; exec sleep 30");
  // No signal is configured here: the runner kills at the 200 ms limit with SIGKILL, sets
  // timedOut, and keeps the output printed before the kill.
  tooLong.timeout = milliseconds(200);
  const Case cases[] = {
      {"signal when stdout has a text", onText, SIGTERM, false, "ready\n"},
      {"signal after a delay", afterDelay, SIGINT, false, ""},
      {"killed at the time limit", tooLong, SIGKILL, true, "started\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = runProcess("/bin/sh", c.options);
    EXPECT_FALSE(result.exited);
    EXPECT_EQ(result.termSignal, c.wantSignal);
    EXPECT_EQ(result.timedOut, c.wantTimedOut);
    // signalSent tracks only the configured signal, so the timeout kill alone leaves it false.
    EXPECT_EQ(result.signalSent, c.options.signal != 0);
    EXPECT_EQ(result.out, c.wantOut);
  }
}

// Process gives access while the child is still alive: each waitForStdout or waitForStderr returns
// true once its text has appeared, or false when the wait ends first, as the 50 ms wait for text
// never printed shows.
TEST(ProcessSupport, OutputIsReadableWhileTheChildRuns) {
  Process child("/bin/sh", shell("echo first; echo note >&2; exec sleep 30"));
  ASSERT_EQ(child.startError(), "");
  ASSERT_TRUE(child.waitForStdout("first\n", milliseconds(10000)));
  ASSERT_TRUE(child.waitForStderr("note\n", milliseconds(10000)));
  EXPECT_FALSE(child.waitForStdout("never printed", milliseconds(50)));
  child.kill(SIGTERM);
  auto result = child.wait(milliseconds(10000));
  EXPECT_EQ(result.termSignal, SIGTERM);
  EXPECT_EQ(result.out, "first\n");
  EXPECT_EQ(result.err, "note\n");
}

// Default options are enough: a program that cannot be executed gives a non-empty startError and
// no exit status.
TEST(ProcessSupport, AProgramThatCannotStartIsReported) {
  auto result = runProcess("/nonexistent/program", {});
  EXPECT_NE(result.startError, "");
  EXPECT_FALSE(result.exited);
}

}  // namespace
}  // namespace kovra
