// normalizeWorkingDir and resolveTargets.
//
// Input: the working-directory text, then a NUL, then lines: a line that begins with "@" names
// a Workflow alias, any other line is one --ray-cluster value. Aliases come from a checked
// Workflow file, so an alias line that breaks validID or repeats an earlier one is left out.
//
// Checked: an accepted working directory is the input trimmed, has one of the accepted forms,
// at most 1,024 code points and no control character, and is accepted again unchanged; white
// space around the input changes nothing. Accepted bindings bind every alias exactly once to a
// valid identifier, one value per alias, as the values say; their order does not matter.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz/fuzz_support.hpp"
#include "text/ids.hpp"
#include "workflow/bindings.hpp"
#include "workflow/working_dir.hpp"

namespace kovra {
namespace {

void checkWorkingDir(std::string_view text) {
  auto normalized = normalizeWorkingDir(text);
  auto padded = normalizeWorkingDir(" \t" + std::string(text) + "\r\n\xC2\xA0");
  FUZZ_CHECK(normalized.ok() == padded.ok());
  if (!normalized) {
    FUZZ_CHECK(normalized.error().key() == "cli.workingDir");
    return;
  }
  const std::string& s = *normalized;
  FUZZ_CHECK(*padded == s);
  FUZZ_CHECK(s == utf8::trimWhiteSpace(text));
  if (s.empty()) return;
  FUZZ_CHECK(utf8::codePointCount(s) <= 1024);
  for (std::size_t i = 0; i < s.size();) {
    utf8::Decoded d = utf8::decode(s, i);
    FUZZ_CHECK(!d.valid || !fuzz::isControl(d.codePoint));
    i += d.length;
  }
  auto again = normalizeWorkingDir(s);
  FUZZ_CHECK(again && *again == s);

  if (s.starts_with("ART-")) {
    FUZZ_CHECK(s.size() >= 5 && s.size() <= 128);
    FUZZ_CHECK(s.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-", 4) ==
               std::string::npos);
  } else if (s[0] == '/') {
    FUZZ_CHECK(s.size() == 1 || s[1] != '/');
  } else {
    FUZZ_CHECK(s.starts_with("ixu://") || s.starts_with("file:/"));
    FUZZ_CHECK(s.find_first_of(" ?#<>\"{}|^`\\[]") == std::string::npos);
  }
}

void checkTargets(const std::vector<std::string>& values, const std::vector<std::string>& aliases) {
  auto targets = resolveTargets(values, aliases);
  std::vector<std::string> reversed(values.rbegin(), values.rend());
  auto reordered = resolveTargets(reversed, aliases);
  FUZZ_CHECK(targets.ok() == reordered.ok());
  if (!targets) {
    FUZZ_CHECK(targets.error().key() == "cli.rayBindings");
    return;
  }
  FUZZ_CHECK(*targets == *reordered);
  const std::set<std::string> allowed(aliases.begin(), aliases.end());
  FUZZ_CHECK(targets->size() == allowed.size());
  FUZZ_CHECK(values.size() == allowed.size());
  for (const auto& [alias, cluster] : *targets) {
    FUZZ_CHECK(allowed.contains(alias));
    FUZZ_CHECK(validID(cluster));
  }
  for (const std::string& value : values) {
    auto eq = value.find('=');
    if (eq == std::string::npos) {
      FUZZ_CHECK(aliases.size() == 1 && targets->at(aliases[0]) == value);
    } else {
      FUZZ_CHECK(targets->at(value.substr(0, eq)) == value.substr(eq + 1));
    }
  }
}

}  // namespace
}  // namespace kovra

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kovra;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  checkWorkingDir(input.substr(0, nul));
  if (nul == std::string_view::npos) return 0;

  std::vector<std::string> values, aliases;
  for (std::string& line : fuzz::split(input.substr(nul + 1), '\n')) {
    if (!line.starts_with('@'))
      values.push_back(std::move(line));
    else if (std::string alias = line.substr(1);
             validID(alias) && std::find(aliases.begin(), aliases.end(), alias) == aliases.end())
      aliases.push_back(alias);
  }
  checkTargets(values, aliases);
  return 0;
}
