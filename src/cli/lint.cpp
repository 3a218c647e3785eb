#include "cli/lint.hpp"

#include <algorithm>
#include <optional>

#include "base/json.hpp"
#include "cli/handlers.hpp"
#include "cli/render.hpp"
#include "text/terminal_text.hpp"
#include "workflow/bindings.hpp"
#include "workflow/workflow_file.hpp"

namespace kovra {

namespace {

struct Failure {
  std::string message;
  int line = 0, column = 0;  // 0: no position
};

// `failure` in words, with its position apart.
Failure failureOf(const App& app, const Error& failure) {
  if (!failure.isDomain()) return {failure.message()};
  return {errorText(app, failure, PositionIn::none), failure.line(), failure.column()};
}

}  // namespace

Result<void> lintFiles(App& app, const std::vector<std::string>& files,
                       const std::vector<std::string>& bindings,
                       const std::vector<ParameterValue>& parameters) {
  // A name given twice is the command line's fault, not a file's.
  const yaml::Mask mask = [&app](std::string_view s) { return app.Redact(s); };
  if (auto names = checkParameterNames(parameters, mask); !names)
    return renderError(app, std::move(names).error());
  std::optional<Result<WorkflowFile>> standardInput;
  json::Value::Array report;
  bool allValid = true;
  for (const std::string& file : files) {
    Result<WorkflowFile> checked = Error();
    if (file == "-") {
      if (!standardInput)
        standardInput = workflow("/dev/stdin", app.redactor(), app.Context, parameters);
      checked = *standardInput;
    } else {
      checked = workflow(file, app.redactor(), app.Context, parameters);
    }
    // A read ended by a signal ends the command: nothing more is read or printed.
    if (app.Context && app.Context->cancelled()) return Error();

    std::optional<Failure> failure;
    if (!checked) {
      failure = failureOf(app, checked.error());
    } else if (!bindings.empty()) {
      if (auto bound = resolveTargets(bindings, checked->aliases); !bound)
        failure = failureOf(app, bound.error());
    }

    json::Value::Object entry = {{"file", file}, {"valid", !failure}};
    if (failure) {
      allValid = false;
      std::string line = file;
      if (failure->line > 0)
        line += ":" + std::to_string(failure->line) + ":" + std::to_string(failure->column);
      line += ": " + failure->message;
      (void)app.Err->write(safeText(line, app.redactor(), /*multiline=*/false) + "\n");
    } else {
      std::vector<std::string> aliases = checked->aliases;
      std::sort(aliases.begin(), aliases.end());
      json::Value::Array list(aliases.begin(), aliases.end());
      entry.emplace("rayAliases", std::move(list));
    }
    report.emplace_back(std::move(entry));
  }
  if (auto printed = app.output(json::Value(std::move(report))); !printed) return printed;
  if (!allValid) return Error();
  return {};
}

Result<void> lintCommand(App& app, const Call& call) {
  return lintFiles(app, {call.operands.begin(), call.operands.end()}, call.flags.rayCluster.values,
                   parameterValues(call.flags.parameters.values));
}

}  // namespace kovra
