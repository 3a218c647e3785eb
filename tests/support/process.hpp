#pragma once

// Runs a program the way a user's shell would, for end-to-end tests: given arguments, an exact
// environment, stdin from /dev/null or a file, stdout and stderr captured separately, a time
// limit.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::test {

using std::chrono::milliseconds;

struct ProcessOptions {
  std::vector<std::string> args;  // after the program name
  // The child's complete environment as "NAME=value". Nothing is inherited unless
  // `inheritEnvironment` is set; then these entries override the inherited ones.
  std::vector<std::string> env;
  bool inheritEnvironment = false;
  std::string workingDirectory;  // empty: the test's own
  std::string stdinPath;         // the child's standard input; empty: /dev/null
  // Past this the child is killed with SIGKILL and the result says timedOut.
  milliseconds timeout{30000};

  // Optionally deliver `signal` once, `signalAfter` after the start, or as soon as stdout first
  // contains `signalWhenStdoutHas` (whichever is set; both: whichever comes first).
  int signal = 0;
  milliseconds signalAfter{-1};
  std::string signalWhenStdoutHas;
};

struct ProcessResult {
  bool exited = false;  // ended by exit(); then exitCode holds its status
  int exitCode = -1;
  int termSignal = 0;  // the signal that ended it, when it did not exit
  bool timedOut = false;
  bool signalSent = false;  // the optional signal of ProcessOptions was delivered
  std::string out;
  std::string err;
  // The child's maximum resident set size, as wait4 reports it. Linux carries the spawning
  // process's own peak into the child at exec, so this never reads below the test's own peak:
  // a memory bound is meaningful only while the test process itself stays well under it.
  long peakRssKiB = 0;
  std::string startError;  // why the program could not be started; empty when it was
};

// A started child whose output a test reads while it runs. Not thread safe: one test thread
// drives it. The destructor kills and reaps a child that is still running.
class Process {
 public:
  Process(const std::string& program, const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Empty when the child was started.
  const std::string& startError() const { return result_.startError; }
  pid_t pid() const { return pid_; }

  // Reads the child's output until stdout holds `text` (true) or `timeout` passes or stdout
  // ends without it (false). Text already read counts.
  bool waitForStdout(std::string_view text, milliseconds timeout);
  // Reads the child's output until stderr holds `text`, as waitForStdout.
  bool waitForStderr(std::string_view text, milliseconds timeout);
  const std::string& stdoutSoFar() const { return result_.out; }
  const std::string& stderrSoFar() const { return result_.err; }

  // Sends `signal` to the child if it has not been reaped yet.
  void kill(int signal);

  // Reads everything until the child ends and reaps it; kills it with SIGKILL after `timeout`.
  // Honours the options' signal settings while it waits. Call once.
  ProcessResult wait(milliseconds timeout);

 private:
  using Clock = std::chrono::steady_clock;
  // Reads whatever arrives until `until` or `done()`; returns done().
  template <typename Done>
  bool pump(Clock::time_point until, Done done);
  void maybeSignal();
  void tryReap(bool block);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool reaped_ = false;
  Clock::time_point started_;
  ProcessOptions options_;
  ProcessResult result_;
};

// Runs `program` to completion under `options`.
ProcessResult runProcess(const std::string& program, const ProcessOptions& options);

}  // namespace kovra::test
