// The flag reordering and parser, and the whole front half of `Run`, in process.
//
// Input: the command line, arguments separated by NUL bytes.
//
// The process works in a scratch directory (under TMPDIR; removed at a normal exit) that holds a
// configuration file (named by ARGO_CONFIG) with a complete scope and a valid Workflow file
// "w.yaml" with one Ray alias "c", so a fuzzed command line can pass every local check (give this
// target its corpus and -artifact_prefix as absolute paths). Standard input is /dev/null. The
// HTTP client fails every request and cancels the process context with it, so that nothing
// waits to try again.
// An argument whose first "/" is not part of "://" makes the input uninteresting: such paths
// could name devices or FIFOs that block a read; "x://..." names nothing in the scratch
// directory.
//
// Checked for every command of the table, with its own flag rows: a successful reordering keeps
// every word (dropping at most one "--") and is stable when no "--" was given; a successful parse
// leaves a suffix of its input as the positional arguments. Checked for Run: a request is sent only
// for a command that makes one, at most once, with the bearer token, to a valid endpoint, with
// valid workspace, instance and run identifiers; then the command fails with the transport or
// stream message. Without a request, Run either succeeds having printed something (help, version)
// or fails with a local message.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cli/flag_parser.hpp"
#include "cli/dispatch.hpp"
#include "cli/command_table.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/app.hpp"
#include "platform/endpoint.hpp"
#include "text/ids.hpp"

namespace kovra {
namespace {

std::string scratchDir;

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
}

void removeScratch() {
  for (const char* name : {"config.json", "w.yaml"}) std::remove((scratchDir + "/" + name).c_str());
  rmdir(scratchDir.c_str());
}

bool safeArgument(std::string_view arg) {
  std::size_t slash = arg.find('/');
  return slash == std::string_view::npos || (slash >= 1 && arg.substr(slash - 1, 3) == "://");
}

void checkParser(const std::vector<std::string>& args) {
  const bool hasDashDash = std::find(args.begin(), args.end(), "--") != args.end();
  for (const CommandRow& command : commandRows()) {
    auto reordered = interspersed(command, args);
    if (!reordered) continue;
    std::vector<std::string> sortedIn = args, sortedOut = *reordered;
    std::sort(sortedIn.begin(), sortedIn.end());
    std::sort(sortedOut.begin(), sortedOut.end());
    if (sortedOut.size() + 1 == sortedIn.size()) {
      auto dash = std::lower_bound(sortedIn.begin(), sortedIn.end(), std::string("--"));
      FUZZ_CHECK(dash != sortedIn.end() && *dash == "--");
      sortedIn.erase(dash);
    }
    FUZZ_CHECK(sortedIn == sortedOut);
    if (!hasDashDash) {
      auto again = interspersed(command, *reordered);
      FUZZ_CHECK(again && *again == *reordered);
    }

    Options options;
    auto parsed = parseFlags(command, options, *reordered);
    if (!parsed || parsed->help) continue;
    const auto& positional = parsed->positional;
    FUZZ_CHECK(positional.size() <= reordered->size());
    FUZZ_CHECK(std::equal(positional.begin(), positional.end(),
                          reordered->end() - static_cast<long>(positional.size())));
  }
}

// The path segment after `marker` in `url`, or "" when there is none.
std::string segmentAfter(std::string_view url, std::string_view marker) {
  std::size_t at = url.find(marker);
  if (at == std::string_view::npos) return "";
  std::string_view rest = url.substr(at + marker.size());
  return std::string(rest.substr(0, rest.find_first_of("/?")));
}

// Fails every request (nothing is scripted) and cancels the process context with it, as an
// interrupt would, so that a command that would wait and try again (workflow wait) ends at once.
class InterruptingClient : public test::FakeHttpClient {
 public:
  explicit InterruptingClient(CancelContext& process) : process_(process) {}
  net::ExchangeResult exchange(const net::HttpRequest& request, const CancelContext& ctx,
                               net::ResponseSink& sink) override {
    net::ExchangeResult result = FakeHttpClient::exchange(request, ctx, sink);
    process_.cancel();
    return result;
  }

 private:
  CancelContext& process_;
};

void checkRun(const std::vector<std::string>& args) {
  test::FakeApp fixture{std::string(fuzz::kToken)};
  fixture.env["ARGO_CONFIG"] = scratchDir + "/config.json";
  InterruptingClient interrupting(fixture.process);
  fixture.app.Client = &interrupting;
  App& app = fixture.app;
  const test::FakeHttpClient& client = interrupting;
  auto result = Run(app, args, "0.1.0");

  if (client.requests.empty()) {
    if (result) {
      FUZZ_CHECK(!fixture.out.data.empty());
      return;
    }
    const std::string& message = result.error().message();
    if (message.empty()) {  // workflow lint: each failure has its line, the verdicts their JSON
      FUZZ_CHECK(!fixture.err.data.empty() && !fixture.out.data.empty());
      return;
    }
    const std::string yamlText = app.text("cli.yaml");
    FUZZ_CHECK(fuzz::isCatalogueText(message, {"cli.workflowCommand", "cli.unknownCommand",
                                               "cli.invalidFlags",    "cli.arguments",
                                               "cli.invalidID",       "cli.confirmDelete",
                                               "cli.configRead",      "cli.scopeRequired",
                                               "cli.endpoint",        "cli.tokenRequired",
                                               "cli.fileRequired",    "cli.fileRead",
                                               "cli.yamlSize",        "cli.yamlLibrary",
                                               "cli.singleDocument",  "cli.yaml",
                                               "cli.rayBindings",     "cli.workingDir",
                                               "cli.requestKey",      "cli.logs.followTail"}) ||
               message.starts_with(yamlText + ": "));
    return;
  }

  FUZZ_CHECK(client.requests.size() == 1);
  FUZZ_CHECK(!result);
  FUZZ_CHECK(fuzz::isCatalogueText(result.error().message(),
                                   {"cli.transport", "cli.logs.streamInterrupted"}));
  FUZZ_CHECK(args.size() >= 1);
  // The command string: the first argument, or "workflow" and the second.
  const std::string command = args[0] != "workflow" ? args[0]
                              : args.size() >= 2    ? "workflow " + args[1]
                                                    : "";
  FUZZ_CHECK(findCommand(command) && command != "version");
  const bool login = command == "login";

  const net::HttpRequest& sent = client.requests[0];
  bool authorized = false;
  for (const auto& [name, value] : sent.headers)
    if (name == "Authorization") authorized = value == "Bearer " + std::string(fuzz::kToken);
  FUZZ_CHECK(authorized);
  const std::size_t api = sent.url.find("/api/v1/workspaces/");
  FUZZ_CHECK(api != std::string::npos);
  FUZZ_CHECK(validateEndpoint(std::string_view(sent.url).substr(0, api)));
  FUZZ_CHECK(validID(segmentAfter(sent.url, "/workspaces/")));
  if (!login) FUZZ_CHECK(validID(segmentAfter(sent.url, "/argoInstances/")));
  if (sent.url.find("/runs/") != std::string::npos)
    FUZZ_CHECK(validID(segmentAfter(sent.url, "/runs/")));
}

}  // namespace
}  // namespace kovra

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace kovra;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kovra-fuzz-flags-XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::abort();
  }
  scratchDir = pattern;
  writeFile(scratchDir + "/config.json",
            R"({"endpoint":"http://127.0.0.1:9","workspaceId":"ws1","instanceId":"in1"})");
  writeFile(scratchDir + "/w.yaml",
            "apiVersion: argoproj.io/v1alpha1\nkind: Workflow\nspec:\n  entrypoint: main\n"
            "  templates:\n    - name: main\n      plugin:\n        ray:\n          cluster: c\n");
  if (chdir(scratchDir.c_str()) != 0) {
    std::perror("chdir");
    std::abort();
  }
  std::atexit(removeScratch);
  // workflow lint reads standard input for "-": it must never wait on a terminal.
  int devNull = open("/dev/null", O_RDONLY);
  if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0) {
    std::perror("/dev/null");
    std::abort();
  }
  close(devNull);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  std::vector<std::string> args;
  if (size > 0)
    args = fuzz::split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  for (const std::string& arg : args)
    if (!safeArgument(arg)) return 0;
  checkParser(args);
  checkRun(args);
  return 0;
}
