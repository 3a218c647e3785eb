// kovra-bench-answer: a loopback server that answers every GET with one large platform answer
// (a run list of --answer-bytes bytes in the envelope), for the peak-memory figure of
// bench/compare. The mock gateway's own answers are small.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "data.hpp"

int main(int argc, char** argv) {
  std::size_t bytes = 4 << 20;
  std::string portFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--answer-bytes") == 0) {
      bytes = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--port-file") == 0) {
      portFile = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: kovra-bench-answer [--answer-bytes N] [--port-file PATH]\n");
      return 2;
    }
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string answer = bench::runListAnswer(bytes);
  httplib::Server server;
  server.Get(".*", [&answer](const httplib::Request&, httplib::Response& res) {
    res.set_content(answer, "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  if (!portFile.empty()) {
    // Written aside and renamed, so a script polling for the file never reads half of it.
    { std::ofstream(portFile + ".tmp") << port << '\n'; }
    std::rename((portFile + ".tmp").c_str(), portFile.c_str());
  }
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  std::printf("listening on http://127.0.0.1:%d (answers of %zu bytes)\n", port, answer.size());
  std::fflush(stdout);
  const bool served = server.listen_after_bind();
  if (!served) pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return served ? 0 : 1;
}
