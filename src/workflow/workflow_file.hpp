#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/result.hpp"
#include "text/redactor.hpp"
#include "workflow/parameters.hpp"

namespace kovra {

// A checked Workflow file: its text exactly as read, and the Ray cluster aliases its Ray
// templates name, distinct, in order of first appearance (possibly none).
struct WorkflowFile {
  std::string text;
  std::vector<std::string> aliases;
};

// The text of the Workflow file at `path` (at most 1 MiB), with the YAML library loaded to read
// it: cli.fileRequired for an empty path, cli.fileRead, cli.yamlSize, cli.yamlLibrary. A read
// blocked on a FIFO or a terminal ends once `cancel` (when given) is cancelled.
Result<std::string> workflowText(const std::string& path, const CancelContext* cancel = nullptr);

// Reads the Workflow file at `path` (at most 1 MiB) and checks, in this order, that it holds
// exactly one YAML document, an Argo Workflow mapping with apiVersion
// "argoproj.io/v1alpha1", kind "Workflow", and a spec with a non-empty entrypoint naming one
// of its non-empty, uniquely named templates; each Ray template (plugin.ray a mapping) must
// name a valid cluster alias. Failures are domain errors: cli.fileRequired, cli.fileRead,
// cli.yamlSize, cli.yamlLibrary (libfyaml cannot be loaded), cli.singleDocument, cli.yaml alone,
// cli.yaml with "EOF" (no document), the reader's failure (cli.yaml with its message as an input
// detail and its position where it has one), or cli.yaml with the root member at fault
// ("apiVersion", "kind", "spec") as a member detail and the line and column of its value (of
// the root mapping when the member is missing). Names quoted in the reader's message pass
// through `redact` before they are cut; a read blocked on a FIFO or a terminal ends once
// `cancel` (when given) is cancelled. The failure is that of the first error checkWorkflowText
// finds. With `parameters`, a NAME given twice fails before the file is read
// (cli.parameterRepeated), and the text of a file that passed is the one setParameters makes,
// which passes the same checks again (its failures, then those checks' own). With `read`,
// the text as read is also kept there, whether its checks pass or not (it stays unset when the
// file cannot be read).
Result<WorkflowFile> workflow(const std::string& path, const Redactor& redact = Redactor(),
                              const CancelContext* cancel = nullptr,
                              const std::vector<ParameterValue>& parameters = {},
                              std::optional<std::string>* read = nullptr);

}  // namespace kovra
