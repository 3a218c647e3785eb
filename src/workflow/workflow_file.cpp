#include "workflow/workflow_file.hpp"

#include "base/file.hpp"
#include "workflow/checks.hpp"
#include "workflow/libyaml.hpp"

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
  file.text.shrink_to_fit();
  return std::move(file.text);
}

}  // namespace

Result<std::string> workflowText(const std::string& path, const CancelContext* cancel) {
  if (path.empty()) return Error::domain("cli.fileRequired");
  auto text = readWorkflowFile(path, cancel);
  if (!text) return text;
  // Loaded here, on the first Workflow file, so that no other command needs libyaml.
  if (yaml::libYaml() == nullptr) return Error::domain("cli.yamlLibrary");
  return text;
}

Result<WorkflowFile> workflow(const std::string& path, const Redactor& redact,
                              const CancelContext* cancel) {
  auto text = workflowText(path, cancel);
  if (!text) return std::move(text).error();
  // Names the reader quotes are masked before it cuts them to length.
  const yaml::Mask mask = [&redact](std::string_view s) { return redact(s); };
  WorkflowReport report = checkWorkflowText(*text, mask);
  if (const Problem* first = firstError(report.problems)) return first->failure;
  WorkflowFile file{std::move(*text), {}};
  for (RayAlias& alias : report.aliases) file.aliases.push_back(std::move(alias.name));
  return file;
}

}  // namespace kovra
