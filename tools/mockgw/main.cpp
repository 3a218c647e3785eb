// kovra-mockgw: a local mock of the platform gateway. See README.md beside this file.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway.hpp"
#include "options.hpp"

namespace {

bool writePortFile(const std::string& path, int port) {
  // Written aside and renamed, so a script polling for the file never reads half of it.
  std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << '\n';
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = mockgw::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "kovra-mockgw: %s\n", options.error().message().c_str());
    return 2;
  }
  if (options->help) {
    std::fwrite(mockgw::usage().data(), 1, mockgw::usage().size(), stdout);
    return 0;
  }

  // Signals are taken by one watcher thread; every other thread starts with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  mockgw::Gateway gateway(*options);
  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  if (auto installed = gateway.install(server); !installed) {
    std::fprintf(stderr, "kovra-mockgw: %s\n", installed.error().message().c_str());
    return 2;
  }

  int port = options->port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "kovra-mockgw: cannot listen on 127.0.0.1:%d\n", options->port);
    return 1;
  }
  if (!options->portFile.empty() && !writePortFile(options->portFile, port)) {
    std::fprintf(stderr, "kovra-mockgw: cannot write %s\n", options->portFile.c_str());
    return 1;
  }

  std::thread watcher([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    gateway.shutdown();
    server.stop();
  });

  // The socket is already listening: connections made from now on wait in its backlog.
  std::printf("listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  bool served = server.listen_after_bind();

  if (!served) {
    // The accept loop failed on its own: release the watcher with a signal of our own.
    pthread_kill(watcher.native_handle(), SIGTERM);
  }
  watcher.join();
  return served ? 0 : 1;
}
