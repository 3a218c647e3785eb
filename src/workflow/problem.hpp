#pragma once

// A problem of a Workflow file, found by the checks and not yet put into words.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "workflow/yaml.hpp"

namespace kovra {

enum class Severity : std::uint8_t { error, warning };

// What a check found where it expected something else.
struct Found {
  enum class Kind : std::uint8_t {
    none,     // the message names nothing found
    missing,  // the member is not there
    value,
  };
  Kind kind = Kind::none;
  yaml::Value::Type type = yaml::Value::Type::null;  // of a value
  bool empty = false;                                // of a sequence: it has no item
  std::string text;                                  // of a scalar: its text as written

  static Found string(std::string text) {
    return {Kind::value, yaml::Value::Type::string, false, std::move(text)};
  }
};

// One problem: where it is, how grave, the stable name of its check, and the parts of its message
// (catalogue keys and the texts they show). Input texts (`found`, `name`, `detail`) are shown
// masked, cut and terminal-safe by the renderer; `path` and `other` are the schema's own texts.
struct Problem {
  yaml::Mark at;  // line 0: the problem has no place in the file
  Severity severity = Severity::error;
  std::string_view check;     // "kind", "entrypoint-unknown", "ray-cluster-missing", ...
  std::string_view message;   // catalogue key of the message; empty: the text of `failure`
  std::string_view expected;  // catalogue key of what was expected, when the message says it
  std::string path;           // the member at fault: "spec.templates[3].plugin.ray.cluster"
  Found found;
  std::string name;    // input text the message quotes besides what was found (an alias, a name)
  std::string detail;  // input text the message shows unquoted (a reader's message, a cycle)
  std::string other;   // schema text the message shows as it is (another member and its place)
  Error failure;       // of an error: the submission's failure when this is the first error
};

// The first error of `problems` (the submission's failure); nullptr when there is none.
inline const Problem* firstError(const std::vector<Problem>& problems) {
  for (const Problem& p : problems)
    if (p.severity == Severity::error) return &p;
  return nullptr;
}

}  // namespace kovra
