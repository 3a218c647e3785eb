// kovra-bench-answer: a loopback server of pre-built platform answers, so that the server is
// never what a whole-process figure of bench/compare measures. Everything is generated before
// it listens and sent straight from memory.
//
//   GET .../logs?...follow=true   the live stream: --stream-bytes of frames carrying
//                                 --stream-text bytes of log text each, then the end frame;
//                                 or, with --stream-line-bytes, one line of that many bytes
//                                 in frames of --stream-text bytes
//   GET .../logs?...              the log query: one page of --log-executions small
//                                 executions, or else --log-pages pages of --log-page-bytes
//                                 each (ASCII log text), followed by their cursors
//   any other GET                 a run list of --answer-bytes (the large `get` answer), or
//                                 with --list-runs N a list of N runs of --run-bytes each
//
// Each log request is reported on standard output with the client's port, so the number of
// connections one command opened can be counted ("logs request from port N").
// `--write-workflow PATH` writes the 1 MiB Workflow file of the benchmarks instead.

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data.hpp"

namespace {

struct Options {
  std::size_t answerBytes = 4 << 20;
  std::size_t logPages = 1;
  std::size_t logPageBytes = 4 << 20;
  std::size_t logExecutions = 0;
  std::size_t streamBytes = 0;
  std::size_t streamText = 16384;
  std::size_t listRuns = 0;
  std::size_t runBytes = 40 * 1024;
  std::size_t streamLineBytes = 0;
  std::string portFile;
};

// The cursor of page `index` (1-based); cursors must increase, so they have one width.
std::string cursor(std::size_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "page-%06zu", index);
  return buf;
}

// Sends `body` from memory in large pieces, without copying it into the response.
void serve(httplib::Response& res, const std::string& body, const char* type) {
  res.set_content_provider(body.size(), type,
                           [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             constexpr std::size_t kPiece = 1 << 20;
                             return sink.write(body.data() + offset, std::min(length, kPiece));
                           });
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::size_t n = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--answer-bytes") {
      o.answerBytes = n;
    } else if (name == "--log-pages") {
      o.logPages = n;
    } else if (name == "--log-page-bytes") {
      o.logPageBytes = n;
    } else if (name == "--log-executions") {
      o.logExecutions = n;
    } else if (name == "--stream-bytes") {
      o.streamBytes = n;
    } else if (name == "--stream-text") {
      o.streamText = n;
    } else if (name == "--list-runs") {
      o.listRuns = n;
    } else if (name == "--run-bytes") {
      o.runBytes = n;
    } else if (name == "--stream-line-bytes") {
      o.streamLineBytes = n;
    } else if (name == "--port-file") {
      o.portFile = argv[i + 1];
    } else if (name == "--write-workflow") {
      // Not a server option: writes the 1 MiB Workflow file of the benchmarks and exits.
      std::ofstream(argv[i + 1], std::ios::binary) << bench::workflowYaml(1 << 20);
      return 0;
    } else {
      std::fprintf(stderr,
                   "usage: kovra-bench-answer [--answer-bytes N] [--log-pages N] "
                   "[--log-page-bytes N] [--log-executions N] [--stream-bytes N] "
                   "[--stream-text N] [--stream-line-bytes N] [--list-runs N] [--run-bytes N]\n"
                   "       [--port-file PATH]\n"
                   "       kovra-bench-answer --write-workflow PATH\n");
      return 2;
    }
  }
  if (o.logPages == 0) o.logPages = 1;
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  const std::string answer = o.listRuns > 0 ? bench::bigRunsAnswer(o.listRuns, o.runBytes)
                                            : bench::runListAnswer(o.answerBytes);
  std::vector<std::string> pages;
  if (o.logExecutions > 0) {
    pages.push_back(bench::manyExecutionsAnswer(o.logExecutions));
  } else {
    for (std::size_t p = 1; p <= o.logPages; ++p)
      pages.push_back(
          bench::logPageAnswer(o.logPageBytes, p < o.logPages ? cursor(p) : "", /*asciiOnly=*/true));
  }
  const std::string stream =
      o.streamLineBytes > 0 ? bench::longLineStreamBody(o.streamLineBytes, o.streamText)
      : o.streamBytes > 0   ? bench::streamBody(o.streamBytes, o.streamText)
                            : std::string();

  std::mutex reportMutex;
  httplib::Server server;
  server.set_keep_alive_max_count(1 << 20);  // one connection may carry every page of a query
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (!req.path.ends_with("/logs")) {
      serve(res, answer, "application/json");
      return;
    }
    {
      std::lock_guard lock(reportMutex);
      std::printf("logs request from port %d\n", req.remote_port);
      std::fflush(stdout);
    }
    if (req.get_param_value("follow") == "true") {
      res.set_header("X-Argo-Log-Protocol", "1");
      serve(res, stream, "text/event-stream");
      return;
    }
    std::size_t page = 0;
    const std::string token = req.get_param_value("nextToken");
    while (page + 1 < pages.size() && cursor(page + 1) <= token) ++page;
    serve(res, pages[page], "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  if (!o.portFile.empty()) {
    // Written aside and renamed, so a script polling for the file never reads half of it.
    { std::ofstream(o.portFile + ".tmp") << port << '\n'; }
    std::rename((o.portFile + ".tmp").c_str(), o.portFile.c_str());
  }
  std::thread watcher([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
  });
  std::printf("listening on http://127.0.0.1:%d (%zu log pages, a %zu-byte stream)\n", port,
              pages.size(), stream.size());
  std::fflush(stdout);
  const bool served = server.listen_after_bind();
  if (!served) pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return served ? 0 : 1;
}
