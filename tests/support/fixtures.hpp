#pragma once

// The files of tests/data that tests read.

#include <string>
#include <string_view>

namespace kovra::test {

// The Workflow file `name` of tests/data/workflow.
inline std::string workflowFixture(std::string_view name) {
  return std::string(KOVRA_SOURCE_DIR) + "/tests/data/workflow/" + std::string(name);
}

}  // namespace kovra::test
