#include "workflow/workflow_file.hpp"

#include "base/file.hpp"
#include "workflow/checks.hpp"
#include "workflow/libfyaml.hpp"
#include "workflow/parameters.hpp"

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

// The Ray aliases of `text`, or the failure of its first error.
Result<std::vector<std::string>> checkText(const std::string& text, const yaml::Mask& mask) {
  WorkflowReport report = checkWorkflowText(text, mask);
  if (const Problem* first = firstError(report.problems)) return first->failure;
  std::vector<std::string> aliases;
  for (RayAlias& alias : report.aliases) aliases.push_back(std::move(alias.name));
  return aliases;
}

}  // namespace

Result<std::string> workflowText(const std::string& path, const CancelContext* cancel) {
  if (path.empty()) return Error::domain("cli.fileRequired");
  auto text = readWorkflowFile(path, cancel);
  if (!text) return text;
  // Loaded here, on the first Workflow file, so that no other command needs libfyaml.
  if (yaml::libFyaml() == nullptr) return Error::domain("cli.yamlLibrary");
  return text;
}

Result<WorkflowFile> workflow(const std::string& path, const Redactor& redact,
                              const CancelContext* cancel,
                              const std::vector<ParameterValue>& parameters,
                              std::optional<std::string>* read) {
  if (path.empty()) return Error::domain("cli.fileRequired");
  // Names the reader quotes are masked before it cuts them to length.
  const yaml::Mask mask = [&redact](std::string_view s) { return redact(s); };
  if (auto names = checkParameterNames(parameters, mask); !names) return std::move(names).error();
  auto text = workflowText(path, cancel);
  if (!text) return std::move(text).error();
  if (read) *read = *text;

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
