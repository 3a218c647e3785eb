// The Workflow file checks, `workflow(path)`, on the input as the file's contents.
//
// The input is written to one memory file per process and read back through its /proc path, so
// the real open-and-read path runs without touching the disk.
//
// Checked: success gives the input unchanged and distinct aliases that pass validID; a failure
// is one of the Workflow errors (one about a member names a root member and a position; every
// position counts from 1), and its
// rendered text never shows the token or a token-shaped text that the input carried into the
// YAML reader's message.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "cli/render.hpp"
#include "fuzz/fuzz_support.hpp"
#include "text/ids.hpp"
#include "workflow/workflow_file.hpp"

namespace {

// The memory file's descriptor and the path that opens it.
struct MemoryFile {
  MemoryFile() {
    fd = memfd_create("workflow.yaml", MFD_CLOEXEC);
    if (fd < 0) {
      std::perror("memfd_create");
      std::abort();
    }
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void replace(const std::uint8_t* data, std::size_t size) {
    if (ftruncate(fd, 0) != 0 ||
        (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
      std::perror("memory file");
      std::abort();
    }
  }
  int fd;
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  static MemoryFile* file = new MemoryFile;
  file->replace(data, size);

  test::FakeApp fixture{std::string(fuzz::kToken)};
  const App& app = fixture.app;
  const test::FakeHttpClient& client = fixture.client;
  auto checked = workflow(file->path);

  if (checked) {
    FUZZ_CHECK(checked->text == std::string_view(reinterpret_cast<const char*>(data), size));
    std::set<std::string> seen;
    for (const std::string& alias : checked->aliases) {
      FUZZ_CHECK(validID(alias));
      FUZZ_CHECK(seen.insert(alias).second);
    }
    return 0;
  }
  const Error& error = checked.error();
  FUZZ_CHECK(error.key() == "cli.singleDocument" || error.key() == "cli.yaml");
  if (error.detailKind() == Error::Detail::member) {
    FUZZ_CHECK(error.detail() == "apiVersion" || error.detail() == "kind" ||
               error.detail() == "spec");
    FUZZ_CHECK(error.line() >= 1);
  }
  if (error.line() != 0) FUZZ_CHECK(error.line() >= 1 && error.column() >= 1);
  const std::string message = renderError(app, error).message();
  const std::string yamlText = app.text("cli.yaml");
  FUZZ_CHECK(message == app.text("cli.singleDocument") || message == yamlText ||
             message.starts_with(yamlText + ": "));
  FUZZ_CHECK(!fuzz::leaksToken(message));
  FUZZ_CHECK(client.requests.empty());
  return 0;
}
