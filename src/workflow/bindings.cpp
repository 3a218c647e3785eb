#include "workflow/bindings.hpp"

#include <cstdint>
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

namespace {

enum class Refusal : std::uint8_t { unknown, ambiguous, invalid, duplicate };

// Binds `values` to the allowed `aliases`, telling `refuse` each value it refuses and why.
template <typename Refuse>
std::map<std::string, std::string> bindValues(const std::vector<std::string>& values,
                                              const std::vector<std::string_view>& aliases,
                                              Refuse&& refuse) {
  const std::set<std::string_view> allowed(aliases.begin(), aliases.end());
  std::map<std::string, std::string> targets;
  for (const std::string& value : values) {
    std::string_view alias;
    std::string_view cluster = value;
    const auto eq = value.find('=');
    if (eq != std::string::npos) {
      alias = std::string_view(value).substr(0, eq);
      cluster = std::string_view(value).substr(eq + 1);
    } else if (allowed.size() == 1) {
      alias = *allowed.begin();
    }
    if (!allowed.contains(alias)) {
      refuse(value, alias, eq == std::string::npos ? Refusal::ambiguous : Refusal::unknown);
    } else if (!validID(cluster)) {
      refuse(value, cluster, Refusal::invalid);
    } else if (!targets.emplace(std::string(alias), std::string(cluster)).second) {
      refuse(value, alias, Refusal::duplicate);
    }
  }
  return targets;
}

}  // namespace

Result<std::map<std::string, std::string>> resolveTargets(const std::vector<std::string>& values,
                                                          const std::vector<std::string>& aliases) {
  bool refused = false;
  auto targets =
      bindValues(values, {aliases.begin(), aliases.end()},
                 [&refused](std::string_view, std::string_view, Refusal) { refused = true; });
  const std::set<std::string_view> distinct(aliases.begin(), aliases.end());
  if (refused || targets.empty() || targets.size() != distinct.size())
    return Error::domain("cli.rayBindings");
  return targets;
}

std::vector<Problem> bindingProblems(const std::vector<std::string>& values,
                                     const std::vector<RayAlias>& aliases) {
  std::vector<Problem> problems;
  if (values.empty()) return problems;
  auto problem = [&problems](std::string_view check, std::string_view message) -> Problem& {
    Problem& p = problems.emplace_back();
    p.check = check;
    p.message = message;
    p.failure = Error::domain("cli.rayBindings");
    return p;
  };
  std::vector<std::string_view> names;
  for (const RayAlias& a : aliases) names.push_back(a.name);
  std::set<std::string_view, std::less<>> named;  // aliases some value tried to bind
  auto targets =
      bindValues(values, names, [&](std::string_view value, std::string_view what, Refusal why) {
        static constexpr std::string_view kChecks[] = {
            "ray-binding-unknown", "ray-binding-ambiguous", "ray-binding-invalid",
            "ray-binding-duplicate"};
        static constexpr std::string_view kMessages[] = {
            "cli.lint.bindingUnknown", "cli.lint.bindingPlain", "cli.lint.bindingInvalid",
            "cli.lint.bindingTwice"};
        Problem& p = problem(kChecks[static_cast<int>(why)], kMessages[static_cast<int>(why)]);
        p.found = Found::string(std::string(value));
        p.name = std::string(what);
        if (why == Refusal::ambiguous) p.other = std::to_string(names.size());
        if (why == Refusal::invalid) {
          auto eq = value.find('=');
          named.insert(eq == std::string_view::npos ? (names.size() == 1 ? names.front() : "")
                                                    : value.substr(0, eq));
        }
      });
  for (const RayAlias& a : aliases) {
    if (targets.contains(a.name) || named.contains(a.name)) continue;
    Problem& p = problem("ray-binding-missing", "cli.lint.bindingUnbound");
    p.at = a.at;
    p.path = a.path;
    p.found = Found::string(a.name);
  }
  return problems;
}

}  // namespace kovra
