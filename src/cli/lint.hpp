#pragma once

// Checking Workflow files without submitting them.
//
// Rules of lintFiles:
//  1. Every file gets the checks of a submission's Workflow file, with `parameters` set as a
//     submission sets them (a NAME given twice fails the command before any file is read); when
//     `bindings` is not empty, also the Ray binding check against that file's own aliases. Every file is checked, also
//     after a failure, in the order given.
//  2. "-" names standard input, read once (a second "-" sees the same text), with the same
//     1 MiB limit.
//  3. A failing file gives one line on Err: "FILE:LINE:COLUMN: MESSAGE" when the failure has a
//     position, "FILE: MESSAGE" when it has none. MESSAGE is the submission's text for the
//     failure without its trailing position. The line is masked and terminal-safe.
//  4. Out gets one indented JSON array: per file {file, valid} and, for a valid file,
//     rayAliases (sorted).
//  5. The result is an error when a file failed; its text is empty, as everything was said.
//     A signal while a file is read ends the command at once, with nothing printed.
// Nothing is read but the files: no configuration, no token, no network.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/app.hpp"
#include "workflow/parameters.hpp"

namespace kovra {

Result<void> lintFiles(App& app, const std::vector<std::string>& files,
                       const std::vector<std::string>& bindings,
                       const std::vector<ParameterValue>& parameters = {});

}  // namespace kovra
