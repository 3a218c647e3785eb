// The table and name views of run records over any answer `data`: readRuns into a table (in a
// pipe, and on a terminal with colour and a width from the input), and into the names.
//
// Checked: an answer that holds no run hands nothing to the view; the table is valid UTF-8
// with no control character but LF (and, on a terminal, its own colour codes), shows neither
// the token nor a text of the token's form, and has one line per run besides the header; on a
// terminal no cell is wider than in the pipe; every name is a valid identifier that shows no
// secret, and the names printed and those left out together are the runs read.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/run_output.hpp"
#include "fuzz/fuzz_support.hpp"
#include "text/ids.hpp"

namespace {

using namespace kovra;

class Collected : public RunRows {
 public:
  Result<void> add(const RunRecord& run) override {
    held.push_back(run);
    return {};
  }
  void discard() override { held.clear(); }
  Result<void> flush() override { return {}; }
  Result<void> finish() override { return {}; }
  bool showsClusters() const override { return true; }
  std::vector<RunRecord> held;
};

std::size_t lines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// `s` without the colour codes the table writes around STATUS.
std::string withoutColour(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool code = false;
    for (std::string_view c : {"\x1b[32m", "\x1b[31m", "\x1b[33m", "\x1b[0m"})
      if (s.substr(i, c.size()) == c) {
        i += c.size();
        code = true;
        break;
      }
    if (!code) out += s[i++];
  }
  return out;
}

std::string table(std::string_view data, TableLayout layout, std::size_t* runs) {
  StringWriter out;
  CancelContext ctx;
  auto rows = runTable(out, ctx, Redactor(std::string(fuzz::kToken)), layout);
  auto page = readRuns(data, *rows);
  FUZZ_CHECK(page);
  if (page->found) {
    FUZZ_CHECK(rows->flush());
    FUZZ_CHECK(rows->finish());
  }
  *runs = lines(out.data) - (page->found && layout.headers ? 1 : 0);
  return out.data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = bytes[0];
  const std::size_t width = bytes[1];
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 2, size - 2);

  Collected collected;
  auto page = readRuns(data, collected);
  FUZZ_CHECK(page);
  if (!page->found) FUZZ_CHECK(collected.held.empty());
  const std::size_t runs = collected.held.size();

  TableLayout pipe;
  pipe.wide = mode & 1;
  pipe.headers = mode & 2;
  pipe.nowMs = 1'800'000'000'000;
  std::size_t piped = 0;
  const std::string plain = table(data, pipe, &piped);
  FUZZ_CHECK(fuzz::cleanText(plain, U"\n"));
  FUZZ_CHECK(!fuzz::leaksToken(plain));
  if (page->found) FUZZ_CHECK(piped == runs);
  if (!page->found) FUZZ_CHECK(plain.empty());

  TableLayout terminal = pipe;
  terminal.colour = true;
  terminal.terminal = width + 1;
  std::size_t shown = 0;
  const std::string coloured = withoutColour(table(data, terminal, &shown));
  FUZZ_CHECK(fuzz::cleanText(coloured, U"\n"));
  FUZZ_CHECK(!fuzz::leaksToken(coloured));
  FUZZ_CHECK(shown == piped);
  // Cut cells are never longer, but for "…" and a column of padding each.
  FUZZ_CHECK(coloured.size() <= plain.size() + 9 * 4 * (runs + 1));

  test::FakeApp t{std::string(fuzz::kToken)};
  auto names = runNames(t.app);
  auto named = readRuns(data, *names);
  FUZZ_CHECK(named && named->found == page->found);
  FUZZ_CHECK(names->flush());
  FUZZ_CHECK(names->finish());
  std::size_t printed = 0;
  std::string_view out = t.out.data;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    FUZZ_CHECK(end != std::string_view::npos);
    std::string_view id = out.substr(at, end - at);
    FUZZ_CHECK(validID(id));
    FUZZ_CHECK(!fuzz::leaksToken(id));
    ++printed;
    at = end + 1;
  }
  const std::size_t leftOut = runs - printed;
  FUZZ_CHECK(printed <= runs);
  if (leftOut == 0) {
    FUZZ_CHECK(t.err.data.empty());
  } else {
    std::string line = i18n::lookup("en", "cli.output.namesLeftOut");
    line.replace(line.find("%s"), 2, std::to_string(leftOut));
    FUZZ_CHECK(t.err.data == line + "\n");
  }
  return 0;
}
