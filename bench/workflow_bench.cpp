// The Workflow file checks on a 1 MiB file: read, parse, check, collect the Ray aliases; and, on
// the same text in memory, the reader's node tree alone and every check of `workflow lint`.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "data.hpp"
#include "workflow/checks.hpp"
#include "workflow/workflow_file.hpp"
#include "workflow/yaml.hpp"

namespace {

// The whole file path: the text is written to disk once before timing, so each iteration covers
// reading the file as well as parsing, checking and collecting aliases.
void BM_WorkflowChecks(benchmark::State& state) {
  const std::string text = bench::workflowYaml(1 << 20);
  // mkstemps edits this array in place, replacing the six X's and keeping the 5-byte ".yaml"
  // suffix, so it must be a writable buffer.
  char path[] = "/tmp/kovra-bench-workflow-XXXXXX.yaml";
  const int fd = mkstemps(path, 5);
  // Comparing with the full size counts a short write as failure too.
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the Workflow file");
    return;
  }
  close(fd);
  std::size_t aliases = 0;
  for (auto _ : state) {
    auto checked = kovra::workflow(path);
    if (!checked) {
      state.SkipWithError(std::string(checked.error().key()).c_str());
      // Breaking instead of returning still lets the temporary file be unlinked below.
      break;
    }
    aliases = checked->aliases.size();
  }
  unlink(path);
  // `aliases` holds the last iteration's count; the generated text is expected to give exactly
  // four.
  if (aliases != 4) state.SkipWithError("expected the four Ray aliases");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WorkflowChecks)->Unit(benchmark::kMillisecond);

// Only the YAML reader building the first document's node tree, with no file and no checks.
void BM_WorkflowNodeTree(benchmark::State& state) {
  const std::string text = bench::workflowYaml(1 << 20);
  std::size_t nodes = 0;
  for (auto _ : state) {
    kovra::yaml::Reader reader(text);
    auto doc = reader.next();
    // Both a failed read and an absent document stop the run.
    if (!doc || !*doc) {
      state.SkipWithError("the Workflow text does not read");
      break;
    }
    nodes = (*doc)->nodeCount();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_WorkflowNodeTree)->Unit(benchmark::kMillisecond);

// Every lint check on the in-memory text; a problem in the report fails the run.
void BM_WorkflowLintChecks(benchmark::State& state) {
  const std::string text = bench::workflowYaml(1 << 20);
  for (auto _ : state) {
    const kovra::WorkflowReport report = kovra::checkWorkflowText(text);
    if (!report.problems.empty()) {
      state.SkipWithError("the Workflow text has problems");
      break;
    }
    benchmark::DoNotOptimize(report.aliases.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WorkflowLintChecks)->Unit(benchmark::kMillisecond);

}  // namespace
