#pragma once

// `--parameter NAME=VALUE`: the Workflow text with the values of some of its declared arguments
// set, every other byte as it was.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "workflow/yaml.hpp"

namespace kovra {

// One `--parameter NAME=VALUE` of the command line.
struct ParameterValue {
  std::string name;
  std::string value;
};

// The values of --parameter, each split at its first "=" (a value without one is all NAME).
std::vector<ParameterValue> parameterValues(const std::vector<std::string>& given);

// The first NAME that `values` gives twice: a domain error cli.parameterRepeated with the name
// (masked and quoted) as its detail; success when every name is given once.
Result<void> checkParameterNames(const std::vector<ParameterValue>& values, const yaml::Mask& mask);

// `value` as a YAML double-quoted scalar on one line that reads back as exactly `value` (UTF-8):
// quote and backslash escaped, control characters, DEL, the C1 controls, U+2028, U+2029 and
// U+FEFF written as escapes, every other character as it is.
std::string doubleQuoted(std::string_view value);

// `text` (one Workflow document that passed the file's checks) with, for each of `values`, the
// `value` of the entry of spec.arguments.parameters whose `name` is NAME written as
// doubleQuoted(VALUE): the bytes of the old value replaced (its anchor kept), or a `value` member
// added to an entry without one. Every other byte stays as it was. Failures are domain errors:
// cli.parameterNoneDeclared (the document declares no parameter) with the name as its detail,
// cli.parameterUndeclared with the name and the declared names ("NAME"; "a", "b"), and
// cli.parameterNotSet with the name when an entry cannot be changed in place (a flow pair
// outside braces) or the changed text does not read back with the value; the reader's own
// failures as Reader::next gives them. Names pass through `mask` before they are cut.
Result<std::string> setParameters(const std::string& text, const std::vector<ParameterValue>& values,
                                  const yaml::Mask& mask);

}  // namespace kovra
