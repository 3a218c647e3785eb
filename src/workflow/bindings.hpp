#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "workflow/checks.hpp"
#include "workflow/problem.hpp"

namespace kovra {

// The values of a repeatable flag (--ray-cluster, --parameter), in command-line order, exactly
// as given.
struct bindings {
  std::vector<std::string> values;

  // Appends one value; never fails.
  void Set(std::string v);
  // The values joined with ",".
  std::string String() const;
};

// Binds each Workflow alias to a cluster identifier. A value is "alias=cluster" (split at the
// first "=") or, when the Workflow has exactly one alias, a plain "cluster". Every alias must
// be bound exactly once, only Workflow aliases may be bound, and every identifier must pass
// validID. Any failure is the domain error cli.rayBindings, whatever value was at fault.
Result<std::map<std::string, std::string>> resolveTargets(const std::vector<std::string>& values,
                                                          const std::vector<std::string>& aliases);

// Every reason for which resolveTargets refuses `values` (when there is at least one value),
// as errors in the order met: per value "ray-binding-unknown" (an alias the Workflow does not
// name), "ray-binding-ambiguous" (a plain identifier when the Workflow does not name exactly one
// alias), "ray-binding-invalid" (an identifier that fails validID), "ray-binding-duplicate" (an
// alias bound before); then "ray-binding-missing" at each alias that no value names. The
// problems of values have no place in the file. Their failure is cli.rayBindings.
std::vector<Problem> bindingProblems(const std::vector<std::string>& values,
                                     const std::vector<RayAlias>& aliases);

}  // namespace kovra
