#pragma once

// Checking Workflow files without submitting them.
//
// Rules of lintFiles:
//  1. Every file gets the checks of a submission's Workflow file (checkWorkflowText), with
//     `parameters` set as a submission sets them (a NAME given twice fails the command before
//     any file is read; the changed text is checked again); when `bindings` is not empty, also
//     the Ray binding checks against that file's own aliases. Every file is checked, also after
//     a failure, in the order given.
//  2. "-" names standard input, read once (a second "-" sees the same text), with the same
//     1 MiB limit. A directory is walked for files named *.yaml, *.yml and *.json, in the order
//     of their paths; symbolic links to directories are not followed, and a symbolic link to a
//     file only when the file lies inside the directory.
//  3. Each problem of a file gives one line on Err (problemLines), the file's problems in
//     document order. A file that cannot be read gives one error line without a place.
//  4. Out gets one indented JSON array: per file {file, valid, problems} and, for a valid file,
//     rayAliases (sorted). valid is false when the file has an error (with `strict`, also a
//     warning); problems holds {line, column, severity, check, message} (line and column null
//     for a problem without a place).
//  5. The result is an error when a file is not valid; its text is empty, as everything was
//     said. A signal while a file is read ends the command at once, with nothing printed.
// Nothing is read but the files: no configuration, no token, no network.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/app.hpp"
#include "workflow/parameters.hpp"
#include "workflow/checks.hpp"
#include "workflow/problem.hpp"

namespace kovra {

Result<void> lintFiles(App& app, const std::vector<std::string>& files,
                       const std::vector<std::string>& bindings,
                       const std::vector<ParameterValue>& parameters = {}, bool strict = false);

// The message of `problem` in the App's language: what was expected and what was found, input
// texts masked, cut after 64 characters and terminal-safe.
std::string problemMessage(const App& app, const Problem& problem);

// The lines of `problems` of `file`, in document order (problems without a place last), each
// "FILE:LINE:COLUMN: error: MESSAGE [CHECK]" (or "warning:"; "FILE: error: ..." without a
// place) and a newline, masked and terminal-safe.
std::string problemLines(const App& app, std::string_view file, std::vector<Problem> problems);

// The problems of the Workflow text `text` as lint finds them, in document order: its checks
// (checkWorkflowText, names in the reader's messages masked by `mask`); with `parameters`, those
// of the changed text when the text itself has no error; then, when it still has none, the
// `bindings` checked against its Ray aliases.
WorkflowReport lintText(const std::string& text, const yaml::Mask& mask,
                        const std::vector<ParameterValue>& parameters = {},
                        const std::vector<std::string>& bindings = {});

// The lines of every problem of the Workflow text `text` read from `file` (lintText), as
// problemLines gives them: what `workflow submit` shows before its failure when asked for the
// cause.
std::string workflowProblemLines(const App& app, std::string_view file, const std::string& text,
                                 const std::vector<ParameterValue>& parameters = {},
                                 const std::vector<std::string>& bindings = {});

}  // namespace kovra
