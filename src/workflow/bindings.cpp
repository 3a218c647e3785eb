/*
 * Collects the raw values of a repeatable flag and turns them into an alias-to-cluster map.
 * resolveTargets splits each value, checks it against the set of Workflow aliases and validID,
 * rejects a repeated alias, and then compares sizes to catch aliases left unbound.
 */
#include "workflow/bindings.hpp"

#include <set>
#include <string_view>

#include "text/ids.hpp"

namespace kovra {

void bindings::Set(std::string v) { values.push_back(std::move(v)); }

std::string bindings::String() const {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

Result<std::map<std::string, std::string>> resolveTargets(const std::vector<std::string>& values,
                                                          const std::vector<std::string>& aliases) {
  const Error failure = Error::domain("cli.rayBindings");
  // The transparent std::less<> lets the string_view alias be looked up without building a
  // std::string.
  const std::set<std::string, std::less<>> allowed(aliases.begin(), aliases.end());
  std::map<std::string, std::string> targets;
  for (const std::string& value : values) {
    // A plain value given when the Workflow does not name exactly one alias leaves alias empty, so
    // it fails the lookup below unless some alias is empty.
    std::string_view alias;
    std::string_view cluster = value;
    if (auto eq = value.find('='); eq != std::string::npos) {
      alias = std::string_view(value).substr(0, eq);
      cluster = std::string_view(value).substr(eq + 1);
    } else if (aliases.size() == 1) {
      alias = aliases.front();
    }
    if (!allowed.contains(alias) || !validID(cluster)) return failure;
    // emplace reports false for an alias an earlier value bound, as with "ray-1" then "gpu=ray-1".
    if (!targets.emplace(std::string(alias), std::string(cluster)).second) return failure;
  }
  // Each stored alias is distinct and allowed, so equal sizes mean all are bound.
  if (targets.empty() || targets.size() != allowed.size()) return failure;
  return targets;
}

}  // namespace kovra
