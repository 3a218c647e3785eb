#include "workflow/workflow_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "platform/ids.hpp"
#include "workflow/yaml.hpp"

namespace kovra {

namespace {

constexpr std::size_t kMaxFileSize = 1 << 20;

// Reads at most kMaxFileSize + 1 bytes, so that a larger file is noticed without reading it
// all; the size the file system reports is not trusted (pipes, growing files, /proc). A read
// or an open blocked on a FIFO or a terminal gives up once `cancel` is cancelled.
Result<std::string> readBounded(const std::string& path, const CancelContext* cancel) {
  auto interrupted = [cancel] { return errno == EINTR && !(cancel && cancel->cancelled()); };
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && interrupted());
  if (fd < 0) return Error::domain("cli.fileRead");
  std::string text(kMaxFileSize + 1, '\0');
  std::size_t got = 0;
  bool ok = true;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && interrupted()) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A signal after some bytes arrived shortens the read instead of failing it.
    if (cancel && cancel->cancelled()) {
      ok = false;
      break;
    }
  }
  ::close(fd);  // nothing was written, so a failure here changes nothing
  if (!ok || got > kMaxFileSize) return Error::domain("cli.yamlSize");
  text.resize(got);
  text.shrink_to_fit();
  return text;
}

// The located failure of one root member: the position of its value, or of the root mapping
// when the member is missing.
Error located(const yaml::Value& root, std::string_view name) {
  auto member = root.member(name);
  yaml::Mark m = member ? member->mark() : root.mark();
  return Error::domain("cli.yaml", std::string(name), static_cast<int>(m.line),
                       static_cast<int>(m.column));
}

bool isStringEqual(const std::optional<yaml::Value>& v, std::string_view want) {
  return v && v->isString() && v->text() == want;
}

bool isNonEmptyString(const std::optional<yaml::Value>& v) {
  return v && v->isString() && !v->text().empty();
}

// The checks of spec; on success the Ray aliases in order of first appearance.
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

}  // namespace

Result<WorkflowFile> workflow(const std::string& path, const Redactor& redact,
                              const CancelContext* cancel) {
  if (path.empty()) return Error::domain("cli.fileRequired");
  auto text = readBounded(path, cancel);
  if (!text) return std::move(text).error();

  auto readerError = [](std::string detail) { return Error::domain("cli.yaml", detail); };

  std::vector<std::string> aliases;
  {
    // Names the reader quotes are masked before it cuts them to length.
    const yaml::Mask mask = [&redact](std::string_view s) { return redact(s); };
    yaml::Reader reader(*text, mask);
    auto first = reader.next();
    if (!first) return readerError(first.error().message());
    if (!*first) return readerError("EOF");
    auto second = reader.next();
    if (!second || *second) return Error::domain("cli.singleDocument");

    const yaml::Document& doc = **first;
    auto root = yaml::toValue(doc, mask);
    if (!root) return readerError(root.error().message());
    if (doc.node(doc.root()).kind != yaml::NodeKind::mapping) return Error::domain("cli.yaml");

    if (!isStringEqual(root->member("apiVersion"), "argoproj.io/v1alpha1"))
      return located(*root, "apiVersion");
    if (!isStringEqual(root->member("kind"), "Workflow")) return located(*root, "kind");
    auto checked = checkSpec(root->member("spec"));
    if (!checked) return located(*root, "spec");
    aliases = std::move(*checked);
  }
  return WorkflowFile{std::move(*text), std::move(aliases)};
}

}  // namespace kovra
