// kovra's entry point: signals, the App, one command, the exit status.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/writer.hpp"
#include "cli/dispatch.hpp"
#include "net/curl_client.hpp"

namespace {

// The last word when even the catalogue cannot be reached (memory is gone): one line, no
// allocation.
constexpr std::string_view kLastResort = "kovra: out of memory\n";

void writeRaw(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing here throws but an allocation failure. When memory is so short that not even the
  // exception can be made (its emergency reserve could not be set aside at start), the runtime
  // terminates instead of throwing: that too is one line and exit status 1, not an abort.
  std::set_terminate([] {
    writeRaw(kLastResort);
    _exit(1);
  });

  // The process holds the token in memory: a crash must not write it to a core file.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit noCore {
    0, 0
  };
  setrlimit(RLIMIT_CORE, &noCore);

  // A standard stream that was closed at start would hand its number to the first file we
  // open, and results meant for stdout would land there (the configuration's temporary file,
  // say). Fill the gaps with /dev/null, opened so that using the stream still fails as it would
  // have: output streams read-only (a write fails with EBADF and the command with it), input
  // write-only.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const int mode = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
    if (fcntl(fd, F_GETFD) == -1 && open("/dev/null", mode) != fd) return 1;
  }

  // Freed heap memory is kept for reuse rather than handed back to the kernel at once: the log
  // query frees and takes about a page of text per page, and giving it back made every page
  // fault it all in again (14,000 faults for 64 pages of 1 MiB, against 900). Blocks of 1 MiB
  // or more are mapped by LargeString itself.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // The message catalogues are read on the first lookup of a message (i18n::lookup), not here:
  // a command that succeeds without a message never pays for them.

  // SIGINT and SIGTERM only cancel the process-wide context; the command notices and returns.
  // The handler does nothing else (cancel() is an atomic store and an eventfd write, both safe
  // in a handler): a watcher thread would cost every start its creation. Without SA_RESTART a
  // read or write blocked on a FIFO or a full pipe fails with EINTR, and the loops around such
  // calls give up once the context is cancelled.
  static kovra::CancelContext interrupted;
  struct sigaction onStop {};
  onStop.sa_handler = [](int) {
    const int saved = errno;
    interrupted.cancel();
    errno = saved;
  };
  sigemptyset(&onStop.sa_mask);
  onStop.sa_flags = 0;
  sigaction(SIGINT, &onStop, nullptr);
  sigaction(SIGTERM, &onStop, nullptr);
  // A closed standard output becomes a write error rather than a silent death.
  signal(SIGPIPE, SIG_IGN);

  kovra::FdWriter out(STDOUT_FILENO, "/dev/stdout", &interrupted);
  kovra::FdWriter err(STDERR_FILENO, "/dev/stderr", &interrupted);
  // Nothing below may end the process with an exception: an allocation failure anywhere is one
  // line on standard error and exit status 1, like any other failure.
  try {
    kovra::net::CurlClient client;
    kovra::App app = kovra::NewApp(out, err, client);
    app.Context = &interrupted;
    try {
      std::vector<std::string> args(argv + 1, argv + argc);
      kovra::Result<void> result = kovra::Run(app, args, KOVRA_VERSION);
      if (result) return 0;
      if (interrupted.cancelled()) return 130;
      // An error without text was reported where it happened (workflow lint's lines).
      if (!result.error().message().empty())
        (void)err.write(app.Redact(result.error().message()) + "\n");
      return 1;
    } catch (const std::exception&) {
      if (interrupted.cancelled()) return 130;
      (void)err.write(app.text("cli.outOfMemory") + "\n");
      return 1;
    }
  } catch (...) {
    if (interrupted.cancelled()) return 130;
    writeRaw(kLastResort);
    return 1;
  }
}
