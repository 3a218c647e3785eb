/*
 * Starts a program with posix_spawn and collects its stdout and stderr through two non-blocking
 * pipes while a test waits on it. pump is the single loop that reads both pipes, fires the
 * optional signal through maybeSignal and, once both pipes have closed, tries tryReap.
 * waitForStdout, waitForStderr and wait differ only in the stop condition they hand to pump. All
 * of them fill the shared result_, which wait finally returns as a ProcessResult. The destructor
 * kills and reaps a child still running, so a test that returns early leaves no process behind.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace kovra::test {
namespace {

std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  if (!options.inheritEnvironment) {
    // The sanitizers' settings of a test run reach its children too, unless a test sets them.
    std::vector<std::string> env = options.env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      bool given = false;
      // A prefix match on NAME= counts as given, so an entry such as ASAN_OPTIONS= with an empty
      // value still keeps the inherited setting out.
      for (const auto& entry : env) given |= entry.rfind(std::string(name) + "=", 0) == 0;
      if (value && !given) env.push_back(std::string(name) + "=" + value);
    }
    return env;
  }
  // Keep the inherited order, let the given entries replace theirs, then add the new ones.
  std::map<std::string, std::string> given;
  std::vector<std::string> givenOrder;
  // A name given twice keeps its last entry but the position of its first: {A=1, B=2, A=3} yields
  // the order A, B with A=3.
  for (const auto& entry : options.env) {
    std::string name = entry.substr(0, entry.find('='));
    if (!given.count(name)) givenOrder.push_back(name);
    given[name] = entry;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    auto it = given.find(name);
    if (it == given.end()) {
      env.push_back(entry);
    } else if (!it->second.empty()) {
      env.push_back(it->second);
      it->second.clear();  // emitted
    }
  }
  // Names absent from environ follow in the order they were first given.
  for (const auto& name : givenOrder) {
    if (!given[name].empty()) env.push_back(given[name]);
  }
  return env;
}

// The pointers point into `strings`, which must outlive argv and envp and must not be resized
// meanwhile; the trailing nullptr ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what `fd` has to offer now; closes it at end of file or on an error.
void drain(int& fd, std::string& into) {
  char buf[65536];
  // Reads until the pipe is empty; without O_NONBLOCK on fd this would block until the child
  // writes or exits.
  while (fd >= 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      // A read of 0 means every writer has closed the pipe; other errors end the stream too.
      closeFd(fd);
    }
  }
}

}  // namespace

Process::Process(const std::string& program, const ProcessOptions& options)
    : started_(Clock::now()), options_(options) {
  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child after exec; dup2 onto 1 and 2 gives
  // the child copies without that flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    result_.startError = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    result_.startError = std::string("pipe: ") + std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // /dev/null gives the child immediate end of input instead of sharing the test's stdin.
  const std::string input = options.stdinPath.empty() ? "/dev/null" : options.stdinPath;
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  // The child starts with no blocked signals and default dispositions, whatever the test
  // process has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);

  // Taken again here so signalAfter is measured from the spawn, not from the setup above.
  started_ = Clock::now();
  // posix_spawn returns an error number rather than setting errno, hence strerror(rc) below.
  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends are closed next so the read ends reach end of file once every process
  // holding the child's stdout and stderr has closed them.
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    result_.startError = "spawn " + program + ": " + std::strerror(rc);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    // With pid_ at -1, kill, tryReap and the destructor do nothing, and wait returns result_ with
    // startError at once.
    pid_ = -1;
    return;
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  ::fcntl(outFd_, F_SETFL, ::fcntl(outFd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(errFd_, F_SETFL, ::fcntl(errFd_, F_GETFL) | O_NONBLOCK);
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    tryReap(true);
  }
  closeFd(outFd_);
  closeFd(errFd_);
}

void Process::kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

void Process::maybeSignal() {
  if (options_.signal == 0 || result_.signalSent || pid_ <= 0 || reaped_) return;
  // A negative signalAfter, the default -1, disables the time trigger; the stdout text is searched
  // in everything read so far.
  bool due = options_.signalAfter.count() >= 0 && Clock::now() >= started_ + options_.signalAfter;
  if (!options_.signalWhenStdoutHas.empty() &&
      result_.out.find(options_.signalWhenStdoutHas) != std::string::npos) {
    due = true;
  }
  if (due) {
    ::kill(pid_, options_.signal);
    result_.signalSent = true;
  }
}

// With block false, WNOHANG makes wait4 return 0 while the child runs, and the early return leaves
// reaped_ false for a later try; EINTR restarts the call.
void Process::tryReap(bool block) {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  struct rusage usage {};
  pid_t r;
  do {
    r = ::wait4(pid_, &status, block ? 0 : WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return;
  reaped_ = true;
  result_.peakRssKiB = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result_.exited = true;
    result_.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.termSignal = WTERMSIG(status);
  }
}

template <typename Done>
bool Process::pump(Clock::time_point until, Done done) {
  // Each pass fires a due signal, checks done, then waits at most until the next moment something
  // could change.
  for (;;) {
    maybeSignal();
    if (done()) return true;
    auto now = Clock::now();
    if (now >= until) return false;

    // Wake for the delayed signal too, and now and then to look for the child's end once its
    // pipes are closed.
    auto wake = until;
    if (options_.signal != 0 && !result_.signalSent && options_.signalAfter.count() >= 0) {
      wake = std::min(wake, started_ + options_.signalAfter);
    }
    // Once both pipes are closed wait4 is retried every 5 ms, otherwise poll wakes at least every
    // 100 ms. E.g. with until 250 ms away, a signal due in 40 ms and pipes open, wake is min(250,
    // 40, 100) = 40 ms.
    wake = std::min(wake, now + milliseconds(outFd_ < 0 && errFd_ < 0 ? 5 : 100));
    // Rounded up, so 0.2 ms left becomes 1 ms instead of a spinning 0 ms poll.
    int waitMs = static_cast<int>(
        std::chrono::ceil<milliseconds>(std::max(wake - now, Clock::duration::zero())).count());

    // The child is reaped only after both pipes reach end of file, so its output is fully read
    // before the exit status is taken.
    if (outFd_ < 0 && errFd_ < 0) {
      tryReap(false);
      if (!reaped_) std::this_thread::sleep_for(milliseconds(waitMs));
      continue;
    }
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    int ready = ::poll(fds, static_cast<nfds_t>(n), waitMs);
    // An interrupted poll falls through to draining; any other poll error ends the wait with
    // whatever done() says.
    if (ready < 0 && errno != EINTR) return done();
    drain(outFd_, result_.out);
    drain(errFd_, result_.err);
  }
}

bool Process::waitForStdout(std::string_view text, milliseconds timeout) {
  // Stops early once stdout reaches end of file, since the text can no longer arrive; the search
  // is repeated because pump may also stop on timeout.
  pump(Clock::now() + timeout,
       [&] { return result_.out.find(text) != std::string::npos || outFd_ < 0; });
  return result_.out.find(text) != std::string::npos;
}

bool Process::waitForStderr(std::string_view text, milliseconds timeout) {
  pump(Clock::now() + timeout,
       [&] { return result_.err.find(text) != std::string::npos || errFd_ < 0; });
  return result_.err.find(text) != std::string::npos;
}

ProcessResult Process::wait(milliseconds timeout) {
  if (pid_ <= 0) return result_;
  // pump reaps only after both pipes close, so output written just before exit is kept.
  bool finished = pump(Clock::now() + timeout, [&] { return reaped_ && outFd_ < 0 && errFd_ < 0; });
  if (!finished) {
    // Reaped with a pipe still open means a descendant holds it; then the child is not killed and
    // timedOut stays false.
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      result_.timedOut = true;
      tryReap(true);
    }
    // Whatever is still buffered; a descendant holding the pipes open is not waited for.
    drain(outFd_, result_.out);
    drain(errFd_, result_.err);
    closeFd(outFd_);
    closeFd(errFd_);
  }
  return result_;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
  Process process(program, options);
  // On a start failure a fresh ProcessResult carrying only startError is returned.
  if (!process.startError().empty()) {
    ProcessResult failed;
    failed.startError = process.startError();
    return failed;
  }
  return process.wait(options.timeout);
}

}  // namespace kovra::test
