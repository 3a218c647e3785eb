#include "workflow/workflow_file.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "base/file.hpp"
#include "text/ids.hpp"
#include "workflow/libfyaml.hpp"
#include "workflow/parameters.hpp"
#include "workflow/yaml.hpp"

namespace kovra {

namespace {

constexpr std::size_t kMaxFileSize = 1 << 20;

// The file's text; a file that cannot be opened is cli.fileRead, one that cannot be read or is
// larger than kMaxFileSize cli.yamlSize. A read blocked on a FIFO or a terminal gives up once
// `cancel` is cancelled.
Result<std::string> readWorkflowFile(const std::string& path, const CancelContext* cancel) {
  BoundedRead file = readBounded(path, kMaxFileSize, cancel);
  switch (file.status) {
    case BoundedRead::Status::ok:
      break;
    case BoundedRead::Status::cannotOpen:
      return Error::domain("cli.fileRead");
    case BoundedRead::Status::cannotRead:
    case BoundedRead::Status::tooLarge:
      return Error::domain("cli.yamlSize");
  }
  return std::move(file.text);
}

// The located failure of one root member: the position of its value, or of the root mapping
// when the member is missing.
Error located(const yaml::Value& root, std::string_view name) {
  auto member = root.member(name);
  yaml::Mark m = member ? member->mark() : root.mark();
  return Error::domain("cli.yaml", std::string(name), static_cast<int>(m.line),
                       static_cast<int>(m.column), Error::Detail::member);
}

bool isStringEqual(const std::optional<yaml::Value>& v, std::string_view want) {
  return v && v->isString() && v->text() == want;
}

bool isNonEmptyString(const std::optional<yaml::Value>& v) {
  return v && v->isString() && !v->text().empty();
}

// The checks of the Workflow's spec member; on success the Ray aliases in order of first
// appearance.
std::optional<std::vector<std::string>> checkSpec(const std::optional<yaml::Value>& spec) {
  if (!spec || !spec->isMapping()) return std::nullopt;
  auto entrypoint = spec->member("entrypoint");
  if (!isNonEmptyString(entrypoint)) return std::nullopt;
  auto templates = spec->member("templates");
  if (!templates || templates->type() != yaml::Value::Type::sequence || templates->size() == 0)
    return std::nullopt;

  std::vector<std::string> aliases;
  std::unordered_set<std::string_view> names;
  bool found = false;
  for (std::size_t i = 0; i < templates->size(); ++i) {
    yaml::Value t = templates->item(i);
    if (!t.isMapping()) return std::nullopt;
    auto name = t.member("name");
    if (!isNonEmptyString(name) || !names.insert(name->text()).second) return std::nullopt;
    if (name->text() == entrypoint->text()) found = true;

    auto plugin = t.member("plugin");
    if (!plugin || !plugin->isMapping()) continue;
    auto ray = plugin->member("ray");
    if (!ray || !ray->isMapping()) continue;
    auto cluster = ray->member("cluster");
    if (!cluster || !cluster->isString() || !validID(cluster->text())) return std::nullopt;
    std::string alias(cluster->text());
    if (std::find(aliases.begin(), aliases.end(), alias) == aliases.end())
      aliases.push_back(std::move(alias));
  }
  if (!found) return std::nullopt;
  return aliases;
}

// Steps 4 to 10 of the checks on a text that was read: the Ray aliases, or the first failure.
Result<std::vector<std::string>> checkText(const std::string& text, const yaml::Mask& mask) {
  yaml::Reader reader(text, mask);
  auto first = reader.next();
  if (!first) return std::move(first).error();
  if (!*first) return Error::domain("cli.yaml", "EOF");
  auto second = reader.next();
  if (!second || *second) return Error::domain("cli.singleDocument");

  const yaml::Document& doc = **first;
  auto root = yaml::toValue(doc, mask);
  if (!root) return std::move(root).error();
  if (doc.node(doc.root()).kind != yaml::NodeKind::mapping) return Error::domain("cli.yaml");

  if (!isStringEqual(root->member("apiVersion"), "argoproj.io/v1alpha1"))
    return located(*root, "apiVersion");
  if (!isStringEqual(root->member("kind"), "Workflow")) return located(*root, "kind");
  auto checked = checkSpec(root->member("spec"));
  if (!checked) return located(*root, "spec");
  return std::move(*checked);
}

}  // namespace

Result<WorkflowFile> workflow(const std::string& path, const Redactor& redact,
                              const CancelContext* cancel,
                              const std::vector<ParameterValue>& parameters) {
  if (path.empty()) return Error::domain("cli.fileRequired");
  // Names the reader quotes are masked before it cuts them to length.
  const yaml::Mask mask = [&redact](std::string_view s) { return redact(s); };
  if (auto names = checkParameterNames(parameters, mask); !names) return std::move(names).error();
  auto text = readWorkflowFile(path, cancel);
  if (!text) return std::move(text).error();

  // Loaded here, on the first Workflow file, so that no other command needs libfyaml.
  if (yaml::libFyaml() == nullptr) return Error::domain("cli.yamlLibrary");

  auto aliases = checkText(*text, mask);
  if (!aliases) return std::move(aliases).error();
  if (parameters.empty()) return WorkflowFile{std::move(*text), std::move(*aliases)};

  // The text with the parameters set passes the same checks again.
  auto changed = setParameters(*text, parameters, mask);
  if (!changed) return std::move(changed).error();
  aliases = checkText(*changed, mask);
  if (!aliases) return std::move(aliases).error();
  return WorkflowFile{std::move(*changed), std::move(*aliases)};
}

}  // namespace kovra
