// kovra's entry point: signals, the App, one command, the exit status.

#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "base/context.hpp"
#include "base/writer.hpp"
#include "i18n/catalogue.hpp"
#include "net/curl_client.hpp"

int main(int argc, char** argv) {
  kovra::i18n::load();

  // SIGINT and SIGTERM are blocked in every thread and taken by one watcher, which only
  // cancels the process-wide context; the command notices and returns.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A closed standard output becomes a write error rather than a silent death.
  signal(SIGPIPE, SIG_IGN);

  static kovra::CancelContext interrupted;
  std::thread([stopSignals] {
    for (;;) {
      int sig = 0;
      if (sigwait(&stopSignals, &sig) == 0) interrupted.cancel();
    }
  }).detach();

  kovra::FdWriter out(STDOUT_FILENO, "/dev/stdout");
  kovra::FdWriter err(STDERR_FILENO, "/dev/stderr");
  kovra::net::CurlClient client;
  kovra::App app = kovra::NewApp(out, err, client);
  app.Context = &interrupted;

  std::vector<std::string> args(argv + 1, argv + argc);
  kovra::Result<void> result = kovra::Run(app, args, KOVRA_VERSION);
  if (result) return 0;
  if (interrupted.cancelled()) return 130;
  (void)err.write(app.Redact(result.error().message()) + "\n");
  return 1;
}
